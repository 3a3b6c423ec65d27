"""quorlane.segment_planar_regions: segmentation of generated scenes, stage lines,
progress, argument handling and hostile inputs.

Scenes use a point spacing of 0.03 with the default epsilon 0.03: epsilon bounds the
squared neighbour distance (neighbours within about 0.173) and is also the linear
scale of the plane-distance bound (0.09) and of the voxels that split regions into
connected parts (edge 0.035), so the spacing must stay below that edge.
"""

import re
import threading

import numpy as np
import pytest
from conftest import plane_patch

import quorlane

SPACING = 0.03
NOISE = 0.003
INFO_KEYS = [
    "num_points",
    "num_chunks",
    "num_regions_pre_merge",
    "num_regions_post_merge",
    "num_unassigned",
    "elapsed_seconds",
    "cancelled",
]
GRID_2X2 = {"mode": "explicit", "chunk_x": 2, "chunk_y": 2, "chunk_z": 1}


def room_scene(rng, spacing=SPACING, noise=NOISE, scale=1.0):
    """A room (floor, three walls), a table top and a box (top and two sides).
    Returns float32 points, the index of each point's true plane, and the true
    unit normals."""
    s = scale
    specs = [
        ((0, 0, 0), (1, 0, 0), (0, 1, 0), 3.0 * s, 2.4 * s),  # floor
        ((0, 0, 0.06), (1, 0, 0), (0, 0, 1), 3.0 * s, 1.8),  # wall y = 0
        ((0, 2.4 * s, 0.06), (1, 0, 0), (0, 0, 1), 3.0 * s, 1.8),  # wall y = 2.4
        ((0, 0.06, 0.06), (0, 1, 0), (0, 0, 1), 2.28 * s, 1.8),  # wall x = 0
        ((1.6 * s, 0.8 * s, 0.75), (1, 0, 0), (0, 1, 0), 0.9, 0.6),  # table top
        ((0.5 * s, 1.2 * s, 0.6), (1, 0, 0), (0, 1, 0), 0.6, 0.6),  # box top
        ((0.5 * s, 1.14 * s, 0.06), (1, 0, 0), (0, 0, 1), 0.6, 0.48),  # box side y
        ((0.44 * s, 1.2 * s, 0.06), (0, 1, 0), (0, 0, 1), 0.6, 0.48),  # box side x
    ]
    pts, gt, normals = [], [], []
    for i, (origin, u, v, su, sv) in enumerate(specs):
        p = plane_patch(rng, origin, u, v, su, sv, spacing, noise)
        n = np.cross(u, v) / np.linalg.norm(np.cross(u, v))
        pts.append(p)
        gt.append(np.full(len(p), i))
        normals.append(np.tile(n, (len(p), 1)))
    return (
        np.vstack(pts).astype(np.float32),
        np.concatenate(gt),
        np.vstack(normals).astype(np.float32),
    )


@pytest.fixture(scope="module")
def room():
    return room_scene(np.random.default_rng(7))


def stage_lines(out):
    return [line for line in out.splitlines() if line.startswith("[quorlane] Stage ")]


def dominant_labels(labels, gt):
    """For each true plane: (its most frequent label, the fraction it covers)."""
    result = []
    for g in range(gt.max() + 1):
        values, counts = np.unique(labels[gt == g], return_counts=True)
        best = np.argmax(counts)
        result.append((values[best], counts[best] / counts.sum()))
    return result


@pytest.mark.parametrize("chunking", [{}, GRID_2X2], ids=["one-chunk", "grid-2x2x1"])
@pytest.mark.parametrize("normal_mode", ["compute", "use_provided"])
def test_each_true_plane_is_one_label(room, chunking, normal_mode, capfd):
    pts, gt, normals = room
    labels, info = quorlane.segment_planar_regions(
        pts, normals, normal_mode=normal_mode, chunking=chunking
    )
    capfd.readouterr()
    assert labels.dtype == np.int32 and labels.shape == (len(pts),)
    assert list(info) == INFO_KEYS
    assert info["num_points"] == len(pts)
    assert info["num_chunks"] == (4 if chunking else 1)
    # Global reassignment leaves no point unlabelled.
    assert info["num_unassigned"] == 0 and labels.min() >= 0
    assert labels.max() < info["num_regions_post_merge"] + len(pts)
    dominant = dominant_labels(labels, gt)
    for plane, (label, share) in enumerate(dominant):
        assert share >= 0.85, (plane, share)
    assert len({label for label, _ in dominant}) == len(dominant)
    if chunking:
        # Planes crossing the chunk borders were grown twice and united.
        assert info["num_regions_post_merge"] < info["num_regions_pre_merge"]


def test_stage_lines_and_info_types(room, capfd):
    pts, _, _ = room
    _, info = quorlane.segment_planar_regions(pts, chunking=GRID_2X2)
    lines = stage_lines(capfd.readouterr().out)
    assert lines[:2] == [
        "[quorlane] Stage 1/6: normals will be computed inside chunk workers...",
        "[quorlane] Stage 2/6: chunking prepared with 4 chunk(s)",
    ]
    assert sorted(lines[2:6]) == [
        f"[quorlane] Stage 3/6: segmented chunks {c}/4" for c in (1, 2, 3, 4)
    ]
    assert lines[6:8] == [
        "[quorlane] Stage 4/6: reconciliation enabled",
        "[quorlane] Stage 5/6: global leftover reassignment enabled",
    ]
    assert re.fullmatch(r"\[quorlane\] Stage 6/6: done in [0-9.e+-]+s", lines[8])
    assert len(lines) == 9
    assert [type(info[k]) for k in INFO_KEYS] == [int] * 5 + [float, bool]
    assert info["elapsed_seconds"] > 0 and info["cancelled"] is False


def test_empty_cloud(capfd):
    progress = quorlane.Progress()
    labels, info = quorlane.segment_planar_regions(
        np.zeros((0, 3), np.float32), progress=progress, chunking={"enabled": False}
    )
    lines = stage_lines(capfd.readouterr().out)
    assert [line[: len("[quorlane] Stage 3/6")] for line in lines] == [
        f"[quorlane] Stage {i}/6" for i in range(1, 7)
    ]
    assert lines[1] == "[quorlane] Stage 2/6: chunking prepared with 0 chunk(s) (chunking disabled)"
    assert lines[2] == "[quorlane] Stage 3/6: segmented chunks 1/1"
    assert labels.dtype == np.int32 and labels.shape == (0,)
    assert {k: info[k] for k in INFO_KEYS[:5]} == {
        "num_points": 0,
        "num_chunks": 1,
        "num_regions_pre_merge": 0,
        "num_regions_post_merge": 0,
        "num_unassigned": 0,
    }
    assert (progress.total(), progress.done()) == (5, 5)


def test_stage3_lines_with_many_chunks(rng, capfd):
    """25 chunks (more than the worker threads): a stage-3 line for c = 1, every
    multiple of 25 // 10 = 2, and 25; one progress row per chunk."""
    strip = plane_patch(rng, (0, 0, 0), (1, 0, 0), (0, 1, 0), 5.0, 0.3, SPACING)
    progress = quorlane.Progress()
    labels, info = quorlane.segment_planar_regions(
        strip.astype(np.float32),
        chunking={"mode": "explicit", "chunk_x": 25},
        progress=progress,
    )
    lines = stage_lines(capfd.readouterr().out)
    counted = sorted(
        int(re.fullmatch(r".*segmented chunks (\d+)/25", line).group(1))
        for line in lines
        if "Stage 3/6" in line
    )
    assert counted == [1] + list(range(2, 25, 2)) + [25]
    assert info["num_chunks"] == 25
    rows = progress.chunk_statuses()
    assert [r["chunk"] for r in rows] == list(range(25))
    assert all(r["phase"] == 2 for r in rows)
    assert (progress.total(), progress.done()) == (29, 29)
    # The strip is one plane, cut into 25 pieces and reunited.
    assert np.unique(labels).size == 1


def test_labels_come_from_the_chunk_that_owns_the_point(rng, capfd):
    """Without reconciliation a plane across a chunk border keeps two labels, and
    each point takes the label of the chunk whose core holds it, also inside the
    overlap where both chunks grew it."""
    plane = plane_patch(rng, (0, 0, 0), (1, 0, 0), (0, 1, 0), 2.0, 1.0, SPACING).astype(np.float32)
    labels, info = quorlane.segment_planar_regions(
        plane,
        chunking={"mode": "explicit", "chunk_x": 2},
        merge={"enabled": False},
        params={"global_reassign_enabled": False, "perform_cca": False},
    )
    capfd.readouterr()
    assert info["num_regions_pre_merge"] == info["num_regions_post_merge"] == 2
    lo, hi = plane[:, 0].min() - 0.001, plane[:, 0].max() + 0.001
    left = plane[:, 0] < lo + (hi - lo) / 2
    assert np.unique(labels[left]).size == 1 and np.unique(labels[~left]).size == 1
    assert labels[left][0] != labels[~left][0]


@pytest.mark.parametrize(
    "params, enabled",
    [
        ({}, True),
        ({"global_reassign_enabled": False}, False),
        ({"refine_unassigned": False}, False),
        ({"global_reassign_enabled": True, "refine_unassigned": False}, True),
    ],
)
def test_global_reassignment_flags(rng, capfd, params, enabled):
    plane = plane_patch(rng, (0, 0, 0), (1, 0, 0), (0, 1, 0), 1.0, 1.0, SPACING)
    outliers = rng.uniform(3, 9, (20, 3))
    pts = np.vstack([plane, outliers]).astype(np.float32)
    labels, info = quorlane.segment_planar_regions(pts, params=params)
    lines = stage_lines(capfd.readouterr().out)
    word = "enabled" if enabled else "disabled"
    assert f"[quorlane] Stage 5/6: global leftover reassignment {word}" in lines
    assert info["num_unassigned"] == int((labels < 0).sum())
    if enabled:
        assert info["num_unassigned"] == 0
        # Each isolated outlier becomes a label of its own, after the plane's.
        assert np.unique(labels[len(plane) :]).size == 20
        assert labels[len(plane) :].min() > labels[: len(plane)].max()
    else:
        assert (labels[len(plane) :] == -1).all()


@pytest.mark.parametrize(
    "normal_mode, normals, message, prints_stage1",
    [
        ("bogus", None, "normal_mode must be 'compute' or 'use_provided'", False),
        ("use_provided", None, "normal_mode='use_provided' requires normals", True),
        ("use_existing", None, "normal_mode='use_provided' requires normals", True),
        ("use_provided", np.zeros((5, 2)), "normals must be a (N,3) float array", True),
        (
            "use_provided",
            np.zeros((4, 3)),
            "normals must have the same number of rows as coords",
            True,
        ),
    ],
)
def test_normal_mode_failures(capfd, normal_mode, normals, message, prints_stage1):
    coords = np.zeros((5, 3), np.float32)
    with pytest.raises(RuntimeError) as err:
        quorlane.segment_planar_regions(coords, normals, normal_mode=normal_mode)
    assert str(err.value) == message
    out = capfd.readouterr().out
    assert out == ("[quorlane] Stage 1/6: using provided normals...\n" if prints_stage1 else "")


def test_normals_conversion(rng, capfd):
    pts = plane_patch(rng, (0, 0, 0), (1, 0, 0), (0, 1, 0), 1.0, 1.0, SPACING)
    # Ignored in "compute" mode, whatever it holds.
    quorlane.segment_planar_regions(pts, "not an array")
    # Converted (float64 lists included) in the provided modes; NumPy's own
    # error when it cannot be.
    normals = np.tile([0.0, 0.0, 1.0], (len(pts), 1)).tolist()
    labels, _ = quorlane.segment_planar_regions(pts, normals, normal_mode="use_existing")
    assert np.unique(labels).size == 1
    with pytest.raises(ValueError):
        quorlane.segment_planar_regions(pts, [[1.0, 2.0], [3.0]], normal_mode="use_provided")
    capfd.readouterr()


def test_argument_conversions(capfd):
    coords = np.zeros((3, 3))
    with pytest.raises(TypeError):
        quorlane.segment_planar_regions(coords, None, "compute")
    with pytest.raises(TypeError):
        quorlane.segment_planar_regions(coords, params=None)
    with pytest.raises(TypeError):
        quorlane.segment_planar_regions(coords, progress=object())
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        quorlane.segment_planar_regions(np.zeros((3, 4)))
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        quorlane.segment_planar_regions(coords, params={"tau": 80.0})
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        quorlane.segment_planar_regions(coords, chunking={"mode": 5})
    assert capfd.readouterr().out == ""
    # Bytes spell a mode as their raw bytes.
    for mode in (b"compute", bytearray(b"compute")):
        assert quorlane.segment_planar_regions(coords, normal_mode=mode)[1]["num_points"] == 3
    capfd.readouterr()
    # Integer coords are cast; an unknown key is ignored.
    labels, info = quorlane.segment_planar_regions(np.zeros((3, 3), np.int64), params={"tua": 1})
    assert info["num_points"] == 3 and labels.dtype == np.int32


def test_progress_reset_and_rows(room, capfd):
    pts, _, _ = room
    progress = quorlane.Progress()
    progress.request_cancel()  # made before the call: cleared by its reset
    _, info = quorlane.segment_planar_regions(pts, chunking=GRID_2X2, progress=progress)
    capfd.readouterr()
    assert info["cancelled"] is False and progress.cancelled() is False
    assert (progress.total(), progress.done()) == (8, 8)
    rows = progress.chunk_statuses()
    assert [list(r) for r in rows] == [
        ["chunk", "attempts", "regions", "remaining", "fail_rate", "fail_threshold", "phase"]
    ] * 4
    for r in rows:
        assert r["phase"] == 2 and r["attempts"] > 0 and r["regions"] > 0
        assert r["fail_threshold"] == 0.8999999761581421  # the float32 threshold, widened


def test_runs_without_the_interpreter_lock_and_reports_a_cancel(capfd):
    """A second thread runs the call; this thread polls the progress object while
    the call computes (which it can only do if the call released the lock) and
    asks for cancellation, which the result reports without cutting the run short."""
    pts, _, _ = room_scene(np.random.default_rng(3), scale=2.5)
    progress = quorlane.Progress()
    result = {}
    running = threading.Event()

    def run():
        running.set()
        result["value"] = quorlane.segment_planar_regions(pts, chunking=GRID_2X2, progress=progress)

    worker = threading.Thread(target=run)
    worker.start()
    running.wait()
    seen_during_run = False
    polled_rows = []
    while worker.is_alive():
        if progress.total() == 8 and not seen_during_run:
            seen_during_run = True
            progress.request_cancel()
        if seen_during_run:
            assert 0 <= progress.done() <= 8
            polled_rows.append(progress.chunk_statuses())
    worker.join()
    capfd.readouterr()
    labels, info = result["value"]
    assert seen_during_run
    assert info["cancelled"] is True
    assert info["num_unassigned"] == 0 and labels.min() >= 0
    assert all(len(rows) in (0, 4) for rows in polled_rows)


def test_verbose_attempt_lines(rng, capfd):
    pts = plane_patch(rng, (0, 0, 0), (1, 0, 0), (0, 1, 0), 1.0, 1.0, SPACING)
    quorlane.segment_planar_regions(pts, params={"verbose": True})
    out = capfd.readouterr().out
    attempts = [line for line in out.splitlines() if line.startswith("Region attempts:")]
    assert attempts
    pattern = r"Region attempts: failed=\d+\trolling_fail_rate=[0-9.e+-]+/0\.9\tregions=\d+\tremaining=\d+"
    assert all(re.fullmatch(pattern, line) for line in attempts)
    quorlane.segment_planar_regions(pts)
    assert "Region attempts" not in capfd.readouterr().out


@pytest.mark.parametrize(
    "grid",
    [(2**43, 2**43, 2**43), (2**64 - 1, 2**64 - 1, 2**64 - 1), (10**12, 1, 1)],
    ids=["2^43-per-axis", "max-cells", "1e12-along-x"],
)
def test_chunks_that_could_not_be_held_are_refused(room, capfd, grid):
    """Every point would be copied into far more chunks than any memory holds."""
    pts, _, _ = room
    chunking = {"mode": "explicit", "chunk_x": grid[0], "chunk_y": grid[1], "chunk_z": grid[2]}
    message = (
        r"^chunking grid too fine for its halo: its chunks would take more than the \d+ MiB "
        r"of memory this process can still get; use fewer chunks or a smaller overlap_factor$"
    )
    with pytest.raises(RuntimeError, match=message):
        quorlane.segment_planar_regions(pts, chunking=chunking)
    capfd.readouterr()


def test_small_automatic_chunks_much_finer_than_the_halo(capfd):
    """20,000 points in a 0.5 cube cut into 1000 cells of 0.05 with a halo of 0.09:
    each point is copied into about 65 chunks (1.3 M copies), which used to be
    refused as too many per point although they fit easily. (epsilon 0.005 with
    overlap_factor 18 gives the default halo of 0.09 with small neighbourhoods.)"""
    pts = np.random.default_rng(1).uniform(0, 0.5, (20000, 3)).astype(np.float32)
    labels, info = quorlane.segment_planar_regions(
        pts,
        params={"epsilon": 0.005},
        chunking={"target_points_per_chunk": 20, "overlap_factor": 18.0},
    )
    capfd.readouterr()
    assert info["num_chunks"] == 1000
    assert labels.shape == (20000,) and labels.dtype == np.int32
    # Global reassignment gives every point a label: region ids first, then
    # at most one fresh label per leftover point.
    assert info["num_unassigned"] == 0 and labels.min() >= 0
    assert labels.max() < info["num_regions_post_merge"] + len(pts)


def test_huge_grid_over_a_vast_sparse_cloud_stays_bounded(rng, capfd):
    """A 10^6 x 10^6 grid whose cells are wider than the halo: no memory is reserved
    for empty cells, one chunk per occupied cell."""
    pts = (rng.uniform(0, 1e12, (200, 3)) * [1, 1, 0]).astype(np.float32)
    chunking = {"mode": "explicit", "chunk_x": 10**6, "chunk_y": 10**6}
    labels, info = quorlane.segment_planar_regions(pts, chunking=chunking)
    capfd.readouterr()
    assert info["num_chunks"] == 200
    assert np.unique(labels).size == 200  # isolated points: a label each


def test_tiny_epsilon_over_kilometres_keeps_far_points_apart(capfd):
    """Voxels of about 1.2e-6 over 3 km: more voxels per axis than a signed 32-bit
    index holds. Far points must stay in separate groups (labels of their own); the
    two coincident points share one."""
    pts = np.array(
        [[0, 0, 0], [2500, 0, 0], [2800, 0, 0], [3000, 0, 0], [3000, 5, 5], [3000, 5, 5]],
        np.float32,
    )
    params = {"epsilon": 1e-6, "tau": 3, "enable_seed_gating": False}
    labels, info = quorlane.segment_planar_regions(pts, params=params)
    capfd.readouterr()
    assert info["num_unassigned"] == 0
    assert labels[4] == labels[5]
    assert np.unique(labels).size == 5
