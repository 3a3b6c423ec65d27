"""A thousand small calls of every public function, after a warm-up, leave the
resident memory of the process flat: nothing a call allocates (copies of the
input, trees, worker threads, result arrays, dicts, progress rows) survives it.

Each function is measured in a fresh interpreter of its own (all of them run at
once), so nothing else the test process does moves the figure. The cloud has
374 points: a leaked copy of the coordinates alone would add some 4.5 MB over
the thousand calls. Under AddressSanitizer, whose quarantine holds freed memory
back, the calls still run but the growth is not checked (its leak checker
covers the C++ tests)."""

import gc
import os
import subprocess
import sys

import numpy as np
import pytest
from conftest import plane_patch

import brindel
import features
import ostravin
import quorlane
import subsampling

WARM_UP = 100
CALLS = 1000
GROWTH_BOUND = 2 << 20  # bytes
SANITIZED = os.environ.get("PLANEKIT_SANITIZED") == "1"
# Regions down to ten points, so the small cloud still grows several, and a
# short fail-rate window, so each chunk stops soon after its last region.
GROWING = {"tau": 10, "failrate_window": 8}


def make_cloud():
    rng = np.random.default_rng(12)
    floor = plane_patch(rng, (0, 0, 0), (1, 0, 0), (0, 1, 0), 0.8, 0.6, 0.05, 0.002)
    wall = plane_patch(rng, (0, 0, 0.08), (1, 0, 0), (0, 0, 1), 0.8, 0.4, 0.05, 0.002)
    pts = np.vstack([floor, wall]).astype(np.float32)
    labels = np.repeat(np.arange(4, dtype=np.int32), -(-len(pts) // 4))[: len(pts)]
    return pts, labels


def segment_planar_regions(pts, labels):
    progress = quorlane.Progress()
    quorlane.segment_planar_regions(pts, params=GROWING, progress=progress)
    progress.chunk_statuses()


def seeded_grower(pts, labels):
    grower = quorlane.SeededGrower(pts, params=GROWING)
    grower.grow(0)
    grower.grow(len(pts) - 1)


def estimate_parameters(pts, labels):
    quorlane.estimate_parameters(pts, sample_size=200, seed=3)


def segment_planes(pts, labels):
    progress = brindel.Progress()
    brindel.segment_planes(pts, params={"min_points": 30, "seed": 1}, progress=progress)
    progress.stage()


def merge_planar_regions(pts, labels):
    progress = ostravin.Progress()
    ostravin.merge_planar_regions(pts, labels, progress=progress)
    progress.stage()


def feature_calls(pts, labels):
    h = features.compute_voxel_hash(pts, 1 / 0.1)
    features.get_neighbor_inds_radius(0.1, pts[0], 0.1, h, pts)
    features.compute_pcd_features(0.1, 0.1, pts, h, features.Progress())


def spatial_subsample_mask(pts, labels):
    subsampling.spatial_subsample_mask(pts, 0.05)


CALLS_UNDER_TEST = {
    f.__name__: f
    for f in (
        segment_planar_regions,
        seeded_grower,
        estimate_parameters,
        segment_planes,
        merge_planar_regions,
        feature_calls,
        spatial_subsample_mask,
    )
}


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def measure_growth(name):
    """Runs in the child interpreter: resident growth over CALLS calls, in bytes."""
    call = CALLS_UNDER_TEST[name]
    pts, labels = make_cloud()
    for _ in range(WARM_UP):
        call(pts, labels)
    gc.collect()
    before = resident_bytes()
    for _ in range(CALLS):
        call(pts, labels)
    gc.collect()
    return resident_bytes() - before


CHILD = "import sys, test_memory_flat as t; print(t.measure_growth({!r}), file=sys.stderr)"


@pytest.fixture(scope="module")
def children():
    """One child interpreter per function, all started at once. The stage lines
    of their calls are dropped; each child writes its figure to stderr."""
    # Two OpenMP threads: the feature loop stays parallel, while a team as wide
    # as the machine would spend most of each tiny call in its barriers.
    env = dict(os.environ, OMP_NUM_THREADS="2")
    procs = {
        name: subprocess.Popen(
            [sys.executable, "-c", CHILD.format(name)],
            cwd=os.path.dirname(__file__),
            env=env,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
            text=True,
        )
        for name in CALLS_UNDER_TEST
    }
    yield procs
    for proc in procs.values():
        proc.kill()
        proc.wait()


@pytest.mark.parametrize("name", CALLS_UNDER_TEST)
def test_repeated_calls_keep_resident_memory_flat(children, name):
    _, err = children[name].communicate()
    assert children[name].returncode == 0, err
    growth = int(err.splitlines()[-1])
    if not SANITIZED:
        assert growth < GROWTH_BOUND, f"grew by {growth / 2**20:.1f} MiB"
