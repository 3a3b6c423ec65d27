"""Every long call run from eight Python threads at once on shared inputs (one
coords array, one VoxelHash, one SeededGrower, shared or separate progress
objects) gives the results of a serial run: bit for bit where the call is
deterministic, a valid partition where region growing draws random seeds."""

import threading
from concurrent.futures import ThreadPoolExecutor
from types import SimpleNamespace

import numpy as np
import pytest
from conftest import plane_patch

import brindel
import features
import ostravin
import quorlane
import subsampling

THREADS = 8
TIMING_KEYS = {"elapsed_seconds", "estimate_seconds"}
BRINDEL_PARAMS = {"seed": 11, "min_points": 150}


def run_at_once(call):
    """call(i) for i in 0..THREADS-1, each on its own thread, all released
    together by a barrier; the results in thread order."""
    barrier = threading.Barrier(THREADS)

    def work(i):
        barrier.wait()
        return call(i)

    with ThreadPoolExecutor(max_workers=THREADS) as pool:
        return list(pool.map(work, range(THREADS)))


def fingerprint(value):
    """A comparable form of a call's result: arrays by dtype, shape and bytes,
    dicts without their timing entries."""
    if isinstance(value, np.ndarray):
        return (value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, dict):
        return {k: fingerprint(v) for k, v in value.items() if k not in TIMING_KEYS}
    if isinstance(value, (tuple, list)):
        return type(value)(fingerprint(v) for v in value)
    return value


@pytest.fixture(scope="module")
def scene():
    """Three planes (a floor, a wall and a raised top, about 3300 points) with the
    true plane of every point, an over-segmented label field for merging, and the
    shared objects the calls read."""
    rng = np.random.default_rng(41)
    specs = [
        ((0, 0, 0), (1, 0, 0), (0, 1, 0), 1.2, 1.2),
        ((0, 0, 0.06), (1, 0, 0), (0, 0, 1), 1.2, 0.6),
        ((1.5, 0, 0.5), (1, 0, 0), (0, 1, 0), 0.6, 0.6),
    ]
    parts = [plane_patch(rng, o, u, v, su, sv, 0.03, 0.002) for o, u, v, su, sv in specs]
    pts = np.vstack(parts).astype(np.float32)
    gt = np.concatenate([np.full(len(p), k) for k, p in enumerate(parts)])
    strips = gt * 10 + (np.arange(len(pts)) % 400) // 100  # four labels per plane
    return SimpleNamespace(
        pts=pts,
        gt=gt,
        strips=strips.astype(np.int32),
        voxel_hash=features.compute_voxel_hash(pts, 1 / 0.1),
        grower=quorlane.SeededGrower(pts),
        seeds=[int(s) for s in np.random.default_rng(3).choice(len(pts), 6, replace=False)],
    )


def segment_planes(s, progress):
    return brindel.segment_planes(s.pts, params=BRINDEL_PARAMS, progress=progress)


def merge_planar_regions(s, progress):
    return ostravin.merge_planar_regions(s.pts, s.strips, progress=progress)


def compute_pcd_features(s, progress):
    return features.compute_pcd_features(0.1, 0.1, s.pts, s.voxel_hash, progress)


def neighbour_lists(s, voxel_hash):
    return [
        features.get_neighbor_inds_radius(0.1, s.pts[i], 0.1, voxel_hash, s.pts)
        for i in range(0, len(s.pts), 97)
    ]


def compute_voxel_hash(s, progress):
    """A new hash per call, compared through its size and the queries it answers."""
    h = features.compute_voxel_hash(s.pts, 1 / 0.1)
    return [len(h)] + neighbour_lists(s, h)


def get_neighbor_inds_radius(s, progress):
    return neighbour_lists(s, s.voxel_hash)


def spatial_subsample_mask(s, progress):
    return subsampling.spatial_subsample_mask(s.pts, 0.05)


def estimate_parameters(s, progress):
    return quorlane.estimate_parameters(s.pts, sample_size=500, seed=9)


def grow(s, progress):
    return [s.grower.grow(seed) for seed in s.seeds]


# (call, progress class or None): the calls that must match a serial run bit
# for bit.
DETERMINISTIC_CALLS = [
    (segment_planes, brindel.Progress),
    (merge_planar_regions, ostravin.Progress),
    (compute_pcd_features, features.Progress),
    (compute_voxel_hash, None),
    (get_neighbor_inds_radius, None),
    (spatial_subsample_mask, None),
    (estimate_parameters, None),
    (grow, None),
]


@pytest.mark.parametrize(
    "call, progress_class", DETERMINISTIC_CALLS, ids=[c.__name__ for c, _ in DETERMINISTIC_CALLS]
)
def test_eight_threads_match_a_serial_run(scene, capfd, call, progress_class):
    """Shared inputs; each thread passes a progress object of its own."""

    def make_progress():
        return progress_class() if progress_class else None

    serial = fingerprint(call(scene, make_progress()))
    results = run_at_once(lambda i: call(scene, make_progress()))
    capfd.readouterr()
    for i, result in enumerate(results):
        assert fingerprint(result) == serial, f"thread {i}"


def ends_done(done, total, stage):
    return lambda p, n: (p.done(), p.total(), p.stage()) == (done(n), total(n), stage)


@pytest.mark.parametrize(
    "call, progress_class, final_state",
    [
        (segment_planes, brindel.Progress, ends_done(lambda n: n, lambda n: n, "Done")),
        (merge_planar_regions, ostravin.Progress, ends_done(lambda n: 4, lambda n: 4, "Done")),
        # Each call resets the shared count as it starts, so only the last
        # call to reset is sure to have added all its rows.
        (
            compute_pcd_features,
            features.Progress,
            lambda p, n: p.total() == n and n <= p.done() <= THREADS * n,
        ),
    ],
    ids=["segment_planes", "merge_planar_regions", "compute_pcd_features"],
)
def test_one_progress_object_shared_by_eight_calls(scene, capfd, call, progress_class, final_state):
    """Every call resets and writes the same record: none is cancelled or cut
    short by another, and the record ends where the last call leaves it."""
    serial = fingerprint(call(scene, None))
    shared = progress_class()
    results = run_at_once(lambda i: call(scene, shared))
    capfd.readouterr()
    for i, result in enumerate(results):
        assert fingerprint(result) == serial, f"thread {i}"
    assert not shared.cancelled()
    assert final_state(shared, len(scene.pts))


def test_region_growing_from_eight_threads_gives_valid_partitions(scene, capfd):
    """Seeds are random, so runs differ; each must still label every point,
    number its regions compactly and find each plane as essentially one region."""
    chunking = {"mode": "explicit", "chunk_x": 2, "chunk_y": 2}
    progresses = [quorlane.Progress() for _ in range(THREADS)]
    results = run_at_once(
        lambda i: quorlane.segment_planar_regions(
            scene.pts, chunking=chunking, progress=progresses[i]
        )
    )
    capfd.readouterr()
    n = len(scene.pts)
    for (labels, info), progress in zip(results, progresses):
        assert labels.shape == (n,) and labels.dtype == np.int32
        assert info["num_points"] == n and info["num_chunks"] == 4
        assert info["num_unassigned"] == 0 and info["cancelled"] is False
        regions = info["num_regions_post_merge"]
        assert 3 <= regions <= info["num_regions_pre_merge"]
        assert labels.min() >= 0 and labels.max() < regions
        for plane in range(3):
            counts = np.bincount(labels[scene.gt == plane])
            assert counts.max() >= 0.9 * counts.sum(), plane
        assert progress.done() == progress.total() == 4 + 4
        assert [row["phase"] for row in progress.chunk_statuses()] == [2] * 4
