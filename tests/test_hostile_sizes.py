"""Hostile sizes: grids, cell sizes and search radii that would ask for
astronomical work or memory, and arrays at the row limits of the 32-bit
indices. Each case runs in its own interpreter with a time limit and a cap on
its memory (hostile_support.run_bounded), so a regression fails here instead of
hanging the run or exhausting the machine; each must end in a clear error or a
bounded, correct result."""

import json
import textwrap

import pytest
from hostile_support import SANITIZED, last_line, run_bounded

GRID_ERROR = "chunking grid too fine for its halo"

PRELUDE = """
import json, resource, sys
import numpy as np
import brindel, features, ostravin, quorlane, subsampling

def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024

def report(**values):
    print(json.dumps(dict(values, peak_mib=peak_mib())))
"""


def run_case(body, **kwargs):
    """Runs PRELUDE + body; returns the dict the body reported last."""
    process = run_bounded(PRELUDE + textwrap.dedent(body), **kwargs)
    return json.loads(last_line(process))


# ---------------------------------------------------------------- chunk grids

ROOM = """
rng = np.random.default_rng(5)
room = rng.uniform(0.0, 1.0, (3000, 3)).astype(np.float32)
room[:, 2] = np.round(room[:, 2] * 2) / 2  # three horizontal slabs
"""
PAIR = """
pair = np.array([[0, 0, 0], [0.05, 0, 0]], np.float32)
"""
VAST = """
rng = np.random.default_rng(5)
vast = rng.uniform(0.0, 1e12, (2000, 3)).astype(np.float32)  # cells wider than any halo
"""


@pytest.mark.parametrize(
    "cloud, grid, outcome",
    [
        ("room", (10**12, 1, 1), "refused"),
        ("room", (2**40, 2**40, 2**40), "refused"),
        # Each halo spans the whole grid, 2^129 copies per point: a product
        # that wrapped to 0 in 128 bits let this grid through, to allocate
        # chunks until memory ran out.
        ("pair", (2**43, 2**43, 2**43), "refused"),
        ("room", (2**64 - 1, 1, 1), "refused"),
        ("vast", (100, 100, 100), "segmented"),
        ("vast", (10**6, 1, 1), "segmented"),
        ("vast", (2**40, 2**40, 2**40), "segmented"),
    ],
)
def test_explicit_chunk_grids(cloud, grid, outcome):
    """A grid of 10^6 cells or more: refused when the cells are so much smaller
    than the halo that the chunks could not be held in memory, otherwise one
    chunk per occupied cell and no memory for the empty ones."""
    result = run_case(
        {"room": ROOM, "pair": PAIR, "vast": VAST}[cloud]
        + f"""
chunking = dict(mode="explicit", chunk_x={grid[0]}, chunk_y={grid[1]}, chunk_z={grid[2]})
try:
    labels, info = quorlane.segment_planar_regions({cloud}, chunking=chunking)
except RuntimeError as error:
    report(outcome="refused", message=str(error))
else:
    report(outcome="segmented", chunks=info["num_chunks"], unassigned=info["num_unassigned"],
           n=len(labels))
"""
    )
    assert result["outcome"] == outcome
    if outcome == "refused":
        assert result["message"].startswith(GRID_ERROR)
    else:
        assert result["chunks"] <= result["n"] and result["unassigned"] == 0


@pytest.mark.skipif(SANITIZED, reason="no memory cap can be set beside the sanitizer's shadow")
def test_grid_beyond_the_address_space_limit_is_refused_at_once():
    """Under a 1500 MiB address-space limit, a 160^3 grid over 20,000 points in
    a unit cube (thousands of copies per point) used to run for 24 s until
    MemoryError, since only physical memory was compared. It is refused before
    anything is built, and a 20^3 grid under the same limit is segmented."""
    result = run_case(
        """
import time
pts = np.random.default_rng(4).random((20000, 3)).astype(np.float32)

def grid(g):
    return dict(mode="explicit", chunk_x=g, chunk_y=g, chunk_z=g)

start = time.perf_counter()
try:
    quorlane.segment_planar_regions(pts, chunking=grid(160))
    refused = ""
except RuntimeError as error:
    refused = str(error)
seconds = time.perf_counter() - start
labels, info = quorlane.segment_planar_regions(pts, chunking=grid(20))
report(refused=refused, seconds=seconds, chunks=info["num_chunks"], n=len(labels),
       unassigned=int((labels < 0).sum()), dtype=str(labels.dtype))
""",
        memory=1500 << 20,
        timeout=120,
    )
    assert result["refused"].startswith(GRID_ERROR), result
    assert result["seconds"] < 0.5, result
    assert result["chunks"] == 8000 and result["n"] == 20000
    assert result["unassigned"] == 0 and result["dtype"] == "int32"


# ---------------------------------------------------------------- calls under memory limits

# A limit this many MiB above what the interpreter with NumPy (and its BLAS
# threads) already maps, whatever the machine's core count makes of that.
LIMIT_ABOVE_NOW = """
def limit_above_now(kind, mib):
    which, field = {"address": (resource.RLIMIT_AS, "VmSize:"),
                    "data": (resource.RLIMIT_DATA, "VmData:")}[kind]
    with open("/proc/self/status") as f:
        used = next(int(line.split()[1]) << 10 for line in f if line.startswith(field))
    resource.setrlimit(which, (used + (mib << 20), resource.getrlimit(which)[1]))

def partition(labels, info, n):
    # Labels partition the points: none left out, ids below regions + leftover groups.
    return (labels.dtype == np.int32 and labels.shape == (n,) and info["num_unassigned"] == 0
            and labels.min() >= 0 and labels.max() < info["num_regions_post_merge"] + n)
"""
CUBE_5K = "pts = np.random.default_rng(9).random((5000, 3)).astype(np.float32)"
PLANE_5K = """
rng = np.random.default_rng(1)
pts = np.c_[rng.random((5000, 2)), np.zeros(5000)].astype(np.float32)
"""
THREE_PLANES = """
rng = np.random.default_rng(9); n = {n}; k = n // 3
pts = np.r_[np.c_[rng.random((k, 2)) * [8, 5], rng.normal(0, 0.004, k)],
            np.c_[rng.random(k) * 8, 5 + rng.normal(0, 0.004, k), rng.random(k) * 2.7],
            np.c_[rng.normal(0, 0.004, n - 2 * k), rng.random(n - 2 * k) * 5,
                  rng.random(n - 2 * k) * 2.7]].astype(np.float32)
"""


@pytest.mark.skipif(SANITIZED, reason="no memory cap can be set beside the sanitizer's shadow")
@pytest.mark.parametrize(
    "kind, mib, cloud, arguments",
    [
        # 20^3 chunks of 5,000 points in a cube: the stage takes under 20 MiB,
        # but eight threads at 72 MiB each did not fit beside it.
        (
            "address",
            415,
            CUBE_5K,
            'chunking={"mode": "explicit", "chunk_x": 20, "chunk_y": 20, "chunk_z": 20}',
        ),
        # One-point chunks of a 5,000-point plane: the first call ran, the
        # second was refused, as the first call's malloc arenas stayed mapped.
        (
            "address",
            915,
            PLANE_5K,
            'chunking={"target_points_per_chunk": 1}, merge={"enabled": False}',
        ),
        (
            "data",
            120,
            PLANE_5K,
            'chunking={"target_points_per_chunk": 1}, merge={"enabled": False}',
        ),
    ],
    ids=["fine-grid-address-space", "one-point-chunks-address-space", "one-point-chunks-data"],
)
def test_calls_that_fit_run_under_memory_limits_again_and_again(kind, mib, cloud, arguments):
    """Under an address-space or data limit (ulimit -v, ulimit -d), a call whose
    stage fits runs, on fewer workers when all of them do not fit, and runs
    again in the same process."""
    result = run_case(
        LIMIT_ABOVE_NOW
        + cloud
        + f"""
limit_above_now({kind!r}, {mib})
outcomes = []
for _ in range(2):
    try:
        labels, info = quorlane.segment_planar_regions(pts, {arguments})
        outcomes.append(bool(partition(labels, info, len(pts))))
    except (RuntimeError, MemoryError) as error:
        outcomes.append(type(error).__name__ + ": " + str(error))
report(outcomes=outcomes)
""",
        timeout=180,
    )
    assert result["outcomes"] == [True, True], result


@pytest.mark.skipif(SANITIZED, reason="no memory cap can be set beside the sanitizer's shadow")
def test_automatic_chunks_are_never_blamed_as_a_grid():
    """300,000 points on three perpendicular planes, default options: 200 MiB
    above what the interpreter maps hold the stage with one worker, where the
    guard refused it as "chunking grid too fine for its halo" although the
    caller chose no grid. 30 MiB do not hold it even so, and the refusal says
    what the cloud needs against what the process can still get."""
    result = run_case(
        LIMIT_ABOVE_NOW
        + THREE_PLANES.format(n=300_000)
        + """
import re
limit_above_now("address", 200)
labels, info = quorlane.segment_planar_regions(pts)
segmented = bool(partition(labels, info, len(pts))) and info["num_chunks"] == 2
limit_above_now("address", 30)
try:
    quorlane.segment_planar_regions(pts)
    refused = ""
except RuntimeError as error:
    refused = str(error)
match = re.fullmatch(r"not enough memory to segment this cloud: its chunks grown one at a "
                     r"time need (\\d+) MiB, this process can still get (\\d+) MiB", refused)
report(segmented=segmented, refused=refused,
       need_exceeds_room=bool(match) and int(match[1]) > int(match[2]))
""",
        timeout=180,
    )
    assert result["segmented"], result
    assert result["need_exceeds_room"], result


@pytest.mark.skipif(SANITIZED, reason="no memory cap can be set beside the sanitizer's shadow")
@pytest.mark.parametrize(
    "cloud, arguments, limits",
    [
        # A thread that could not map its malloc arena mapped every allocation
        # apart, until the thread-local data of a new thread could not be had
        # and the C library ended the process.
        (
            CUBE_5K,
            'chunking={"mode": "explicit", "chunk_x": 10, "chunk_y": 10, "chunk_z": 10}',
            range(5, 80, 12),
        ),
        (THREE_PLANES.format(n=2_000_000), "", [130]),
    ],
    ids=["fine-grid-5k", "three-planes-2m"],
)
def test_calls_near_their_memory_limit_end_in_a_result_or_an_error(cloud, arguments, limits):
    """Each limit (MiB above what the interpreter maps) in a fresh process: the
    call returns a valid partition or refuses with a RuntimeError; it never
    ends the process. Before the guard, the fine grid ended it from 37 MiB
    on; the widest limit holds it with room to spare."""
    outcomes = []
    for mib in limits:
        result = run_case(
            LIMIT_ABOVE_NOW
            + cloud
            + f"""
limit_above_now("address", {mib})
try:
    labels, info = quorlane.segment_planar_regions(pts, {arguments})
    outcome = "partition" if partition(labels, info, len(pts)) else "invalid"
except RuntimeError as error:
    outcome = "RuntimeError: " + str(error)
report(outcome=outcome)
""",
            timeout=180,
        )
        outcomes.append(result["outcome"])
    assert all(o == "partition" or o.startswith("RuntimeError: ") for o in outcomes), outcomes
    if len(limits) > 1:
        assert outcomes[-1] == "partition", outcomes


@pytest.mark.skipif(SANITIZED, reason="peak memory means nothing beside the sanitizer's shadow")
@pytest.mark.parametrize(
    "height, merge",
    [(0.0, {}), (1e-3, {"distance_factor": 0.0})],
    ids=["regions_united", "regions_kept_apart"],
)
def test_region_pairs_take_memory_by_distinct_pairs(height, merge):
    """5,000 points on a plane in chunks of one point each: every point is held
    by about 170 chunks, so it brings some 14,000 pairs of regions, nearly all
    met before at other points. Reconciling them may take a few times the
    memory of the run without merging, not the gigabyte that a list of every
    pair at every point took (whether the regions unite or, on a slightly
    rough plane with no distance allowed, all stay apart)."""
    peaks = {}
    for name, merge_dict in (("merging", merge), ("not_merging", {"enabled": False})):
        peaks[name] = run_case(
            f"""
rng = np.random.default_rng(1)
plane = np.c_[rng.random((5000, 2)), rng.random(5000) * {height}].astype(np.float32)
labels, info = quorlane.segment_planar_regions(
    plane, chunking=dict(target_points_per_chunk=1), merge={merge_dict!r})
report(chunks=info["num_chunks"], regions=info["num_regions_post_merge"])
"""
        )
    assert peaks["merging"]["chunks"] > 5000
    assert peaks["merging"]["peak_mib"] < 3 * peaks["not_merging"]["peak_mib"], peaks


# ---------------------------------------------------------------- tiny cells, wide radius


def test_features_with_voxel_1e_6_and_radius_1():
    """Every search box spans about 2e6 cells per axis (10^19 cells): the walk
    visits occupied cells only, and both calls give the brute-force answers."""
    result = run_case(
        """
rng = np.random.default_rng(3)
pts = rng.uniform(0.0, 1.5, (1500, 3)).astype(np.float32)
h = features.compute_voxel_hash(pts, 1e6)
d2 = ((pts[:, None, :] - pts[None, :, :]) ** 2).sum(-1)
exact = all(
    sorted(features.get_neighbor_inds_radius(1.0, pts[i], 1e-6, h, pts).tolist())
    == np.flatnonzero(d2[i] <= 1.0).tolist()
    for i in range(0, len(pts), 50)
)
progress = features.Progress()
ev, nm = features.compute_pcd_features(1.0, 1e-6, pts, h, progress)
i = 7
near = pts[d2[i] <= 1.0] - pts[i]
reference = np.linalg.eigvalsh(near.T.astype(np.float64) @ near)
report(exact=exact, cells=len(h), done=progress.done(),
       error=float(np.abs(ev[i] - reference).max() / reference.max()))
"""
    )
    assert result["exact"] and result["cells"] == 1500 and result["done"] == 1500
    assert result["error"] < 1e-4


# ---------------------------------------------------------------- tiny epsilon, wide cloud

KILOMETRE = """
rng = np.random.default_rng(11)
pts = rng.uniform(0.0, 1000.0, (4000, 3)).astype(np.float32)
pts[-20:] = pts[:20]  # coincident pairs
# A 4 x 4 patch, 0.5 mm apart, on the plane z = 50: within the search radius
# (sqrt(1e-6) = 1 mm) of one another, so a region can grow over it.
grid = np.stack(np.meshgrid(np.arange(4), np.arange(4)), -1).reshape(-1, 2) * 5e-4
pts[100:116] = np.column_stack([700 + grid[:, 0], 300 + grid[:, 1], np.full(16, 50.0)])
params = {"epsilon": 1e-6, "tau": 3, "enable_seed_gating": False}
"""


def test_region_growing_with_epsilon_1e_6_over_a_kilometre():
    """Voxels of about 1.2e-6 over 1 km: about 10^9 voxels per axis, far more
    cells than a 64-bit linear id could number without colliding. Every point
    keeps a label of its own, except that coincident points share one."""
    result = run_case(
        KILOMETRE
        + """
labels, info = quorlane.segment_planar_regions(pts, params=params)
pairs_shared = all(labels[i] == labels[len(pts) - 20 + i] for i in range(20))
report(unassigned=info["num_unassigned"], distinct=int(np.unique(labels).size),
       pairs_shared=bool(pairs_shared))
"""
    )
    assert result["unassigned"] == 0 and result["pairs_shared"]
    assert result["distinct"] == 4000 - 20


def test_seeded_grower_with_epsilon_1e_6_over_a_kilometre():
    """The patch grows from any of its points; a lone point grows nothing."""
    result = run_case(
        KILOMETRE
        + """
grower = quorlane.SeededGrower(pts, params=dict(params, perform_cca=False))
patch = grower.grow(105)[0]
alone, info = grower.grow(2000)
# With components, voxels of 1.2e-6 split the patch: only the seed's own
# part may remain, and it is smaller than tau.
split = quorlane.SeededGrower(pts, params=params).grow(105)[0]
report(patch=patch.tolist(), alone=alone.tolist(), accepted=info["accepted"],
       split=split.tolist())
"""
    )
    assert result["patch"] == list(range(100, 116))
    assert result["alone"] == [] and result["accepted"] is False
    assert result["split"] == []


# ---------------------------------------------------------------- rows beyond the indices

# Arrays of 2^31 or 2^32 rows as read-only maps of a sparse file: no memory is
# committed for them, so the guards are exercised through the real entry
# points. A regression that copied the rows would exceed the data-segment cap
# (MemoryError) or the time limit instead of the machine's memory.
ROWS = """
import os, tempfile
# A read-only (n, columns) array of zeros ((n,) for columns=None) over a sparse
# file, unlinked at once (the map keeps it): nothing is committed or left behind.
def rows(n, columns=3, dtype=np.float32):
    shape = (n, columns) if columns else (n,)
    directory = tempfile.mkdtemp()
    path = os.path.join(directory, "rows.bin")
    with open(path, "wb") as f:
        f.truncate(int(np.prod(shape)) * np.dtype(dtype).itemsize)
    array = np.memmap(path, dtype=dtype, mode="r", shape=shape)
    os.unlink(path)
    os.rmdir(directory)
    return array

def outcome(call):
    try:
        call()
    except Exception as error:
        return type(error).__name__ + ": " + str(error)
    return "returned"
"""

ROW_LIMIT_CASES = {
    "segment_planar_regions": ("quorlane.segment_planar_regions(big)", 2**31),
    "SeededGrower": ("quorlane.SeededGrower(big)", 2**31),
    "estimate_parameters": ("quorlane.estimate_parameters(big)", 2**32),
    "segment_planes": ("brindel.segment_planes(big)", 2**32),
    "merge_planar_regions": (
        "ostravin.merge_planar_regions(big, rows(2**31, None, np.int32))",
        2**31,
    ),
    "compute_voxel_hash": ("features.compute_voxel_hash(big, 1.0)", 2**32),
    "compute_pcd_features": (
        "features.compute_pcd_features(1.0, 1.0, big, features.VoxelHash())",
        2**31,
    ),
    "spatial_subsample_mask": ("subsampling.spatial_subsample_mask(big, 1.0)", 2**32),
}


@pytest.mark.skipif(
    SANITIZED,
    reason="a regression here would copy tens of GiB: no memory cap "
    "can be set beside the sanitizer's shadow memory",
)
@pytest.mark.parametrize("name", list(ROW_LIMIT_CASES))
def test_rows_beyond_the_index_range_are_refused_before_any_copy(name):
    call, n = ROW_LIMIT_CASES[name]
    result = run_case(
        ROWS + f"big = rows({n})\nreport(outcome=outcome(lambda: {call}))",
        memory=2 << 30,
        limit="data",
    )
    assert result["outcome"] == f"RuntimeError: coords has more than {n - 1} rows".replace(
        "coords", "positive_coords" if name.startswith("compute_") else "coords"
    )
    assert result["peak_mib"] < 1024


def test_queries_read_only_the_rows_the_hash_names():
    """get_neighbor_inds_radius has no row limit of its own: over 2^32 rows it
    reads just the rows its hash holds."""
    result = run_case(
        ROWS
        + """
big = rows(2**32)
h = features.compute_voxel_hash(np.zeros((5, 3), np.float32), 1.0)
found = features.get_neighbor_inds_radius(1.0, [0, 0, 0], 1.0, h, big)
report(found=found.tolist())
""",
        memory=2 << 30,
        limit="data",
    )
    assert result["found"] == [0, 1, 2, 3, 4] and result["peak_mib"] < 1024


# ---------------------------------------------------------------- the largest budgets


def test_largest_iteration_budget_is_cancellable():
    """max_iterations_per_plane 2^64 - 1 over identical points: every sample is
    degenerate, so the plane search would run for ever; a cancel request ends
    it at the next report."""
    result = run_case(
        """
import threading, time
pts = np.zeros((500, 3), np.float32)
progress = brindel.Progress()
def cancel():
    while progress.stage() != "Searching plane 1...":
        time.sleep(0.01)
    time.sleep(0.2)
    progress.request_cancel()
threading.Thread(target=cancel).start()
labels, info = brindel.segment_planes(
    pts, params={"max_iterations_per_plane": 2**64 - 1, "min_points": 3}, progress=progress)
report(cancelled=info["cancelled"], planes=info["num_planes"])
""",
        timeout=60,
    )
    assert result == {"cancelled": True, "planes": 0, "peak_mib": result["peak_mib"]}
