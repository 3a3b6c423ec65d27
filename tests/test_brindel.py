"""Plane RANSAC: module contents, progress object, segment_planes checks, results
on generated scenes, determinism and cancellation."""

import hashlib
import math
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from conftest import plane_patch

import brindel
import features
import ostravin
import quorlane

# --- scenes ------------------------------------------------------------------

# (origin, u, v, size_u, size_v): separated rectangles of different sizes.
SCENE_PLANES = [
    ((0.0, 0.0, 0.0), (1, 0, 0), (0, 1, 0), 4.0, 4.0),  # floor z = 0
    ((-1.0, 0.0, 0.5), (0, 1, 0), (0, 0, 1), 3.0, 2.0),  # wall x = -1
    ((5.0, 0.0, 1.0), (1, 0, 1), (0, 1, 0), 1.5, 1.0),  # ramp x - z = 4
]
SPACING = 0.05
NOISE = 0.004  # well below the default epsilon 0.03


def true_plane(origin, u, v):
    n = np.cross(np.asarray(u, float), np.asarray(v, float))
    n /= np.linalg.norm(n)
    return n, -float(n @ np.asarray(origin, float))


def make_scene(rng, clutter=200):
    parts = [plane_patch(rng, *p, SPACING, NOISE) for p in SCENE_PLANES]
    sizes = [len(p) for p in parts]
    lo, hi = np.array([-2.0, -1.0, -1.0]), np.array([7.0, 5.0, 3.0])
    parts.append(rng.uniform(lo, hi, (clutter, 3)))
    return np.concatenate(parts).astype(np.float32), sizes


@pytest.fixture
def scene(rng):
    return make_scene(rng)


def run(coords, capfd=None, **kwargs):
    """segment_planes with its two standard-output lines swallowed."""
    out = brindel.segment_planes(coords, **kwargs)
    if capfd is not None:
        capfd.readouterr()
    return out


def digest(labels, info):
    h = hashlib.sha256(np.ascontiguousarray(labels).tobytes())
    h.update(repr(info["planes"]).encode())
    return h.hexdigest()


# --- module and progress object ------------------------------------------------


def test_module_contents():
    assert brindel.__doc__ == "Plane-only RANSAC segmentation"
    assert brindel.Progress is brindel._BrindelProgress
    methods = [
        "reset",
        "request_cancel",
        "cancelled",
        "done",
        "total",
        "stage",
        "planes_found",
        "active_points_remaining",
        "current_best_support",
    ]
    own = [k for k in vars(brindel.Progress) if not k.startswith("_")]
    assert own == methods
    assert not any(isinstance(vars(brindel.Progress)[k], property) for k in methods)


def snapshot(p):
    return (
        p.done(),
        p.total(),
        p.cancelled(),
        p.stage(),
        p.planes_found(),
        p.active_points_remaining(),
        p.current_best_support(),
    )


def test_progress_new_and_reset():
    p = brindel.Progress()
    assert snapshot(p) == (0, 0, False, "Idle", 0, 0, 0)
    p.request_cancel()
    assert p.cancelled() is True
    p.reset(100)
    assert snapshot(p) == (0, 100, False, "Idle", 0, 100, 0)
    p.reset(total=-3)
    assert (p.total(), p.active_points_remaining()) == (-3, -3)


@pytest.mark.parametrize("bad", [2.5, 2**63, "3", None])
def test_progress_reset_refuses_non_int64(bad):
    with pytest.raises(TypeError):
        brindel.Progress().reset(bad)


@pytest.mark.parametrize(
    "call",
    [
        lambda c: brindel.segment_planes(c, None, "compute"),  # normal_mode is keyword-only
        lambda c: brindel.segment_planes(c, params=None),
        lambda c: brindel.segment_planes(c, progress=quorlane.Progress()),
        lambda c: brindel.segment_planes(c, progress=ostravin.Progress()),
        lambda c: brindel.segment_planes(c, progress=features.Progress()),
        lambda c: brindel.segment_planes(c, progress=object()),
        lambda c: brindel.segment_planes("not an array"),
        lambda c: quorlane.segment_planar_regions(c, progress=brindel.Progress()),
    ],
    ids=[
        "positional-mode",
        "params-None",
        "quorlane-progress",
        "ostravin-progress",
        "features-progress",
        "object-progress",
        "coords",
        "brindel-progress-to-quorlane",
    ],
)
def test_binding_refuses_unconvertible_arguments(call):
    with pytest.raises(TypeError):
        call(np.zeros((4, 3), np.float32))


# --- segment_planes: checks and parameters -------------------------------------


@pytest.mark.parametrize("shape", [(3,), (5, 4), (5, 2), (5, 3, 1)])
def test_coords_shape(shape):
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        brindel.segment_planes(np.zeros(shape))


N_CHECK = 10


@pytest.mark.parametrize(
    "mode, normals, exc, message",
    [
        ("Compute", None, RuntimeError, "normal_mode must be 'compute' or 'use_provided'"),
        ("use_provided", None, RuntimeError, "normal_mode='use_provided' requires normals"),
        ("use_existing", None, RuntimeError, "normal_mode='use_provided' requires normals"),
        (
            "use_provided",
            np.zeros((N_CHECK, 2)),
            RuntimeError,
            "normals must be a (N,3) float array",
        ),
        (
            "use_existing",
            np.zeros((N_CHECK + 1, 2)),
            RuntimeError,
            "normals must be a (N,3) float array",
        ),
        (
            "use_provided",
            np.zeros((N_CHECK + 1, 3)),
            RuntimeError,
            "normals must have the same number of rows as coords",
        ),
        ("use_provided", [["a", "b", "c"]] * N_CHECK, ValueError, None),  # NumPy's own
    ],
)
def test_mode_and_normals_errors_after_reset(mode, normals, exc, message):
    p = brindel.Progress()
    p.reset(99)
    p.request_cancel()
    with pytest.raises(exc) as err:
        brindel.segment_planes(np.zeros((N_CHECK, 3)), normals, normal_mode=mode, progress=p)
    if message is not None:
        assert str(err.value) == message
    assert snapshot(p) == (0, N_CHECK, False, "Idle", 0, N_CHECK, 0)


@pytest.mark.parametrize(
    "params",
    [
        {"epsilon": "0.1"},
        {"epsilon": None},
        {"min_points": 2.0},
        {"max_iterations_per_plane": -1},
        {"seed": 1.0},
        {"seed": -1},
        {"seed": 2**32},
        {"epsilon": 0.05, "normal_threshold_deg": "x", "seed": 1.5},
    ],
)
def test_bad_params_fail_before_progress_is_touched(params):
    p = brindel.Progress()
    p.reset(5)
    p.request_cancel()
    with pytest.raises(RuntimeError, match="^Unable to cast Python instance of type "):
        brindel.segment_planes(np.zeros((4, 3)), params=params, progress=p)
    assert snapshot(p) == (0, 5, True, "Idle", 0, 5, 0)


@pytest.mark.parametrize(
    "params",
    [
        {"seed": True},
        {"seed": 2**32 - 1},
        {"seed": np.uint32(7)},
        {"epsilon": 1},
        {"min_points": np.int64(5)},
        {"unknown": "ignored"},
    ],
)
def test_accepted_param_values(params, capfd):
    _, info = run(np.zeros((4, 3)), capfd, params=params)
    assert info["num_points"] == 4


def test_compute_mode_ignores_normals(capfd):
    coords = np.zeros((6, 3), np.float32)
    _, info = run(coords, capfd, normals=np.zeros((2, 7)))
    assert info["num_points"] == 6


def test_empty_cloud(capfd):
    labels, info = brindel.segment_planes(np.zeros((0, 3)))
    out = capfd.readouterr().out.splitlines()
    assert labels.dtype == np.int32 and labels.shape == (0,)
    assert {
        k: info[k] for k in ("num_points", "num_planes", "num_unassigned", "cancelled", "planes")
    } == {"num_points": 0, "num_planes": 0, "num_unassigned": 0, "cancelled": False, "planes": []}
    assert out == [
        "[brindel] Computing normals...",
        f"[brindel] Done in {info['elapsed_seconds']:g}s",
    ]


# --- results -------------------------------------------------------------------


def check_result_invariants(coords, labels, info):
    """Info layout and labels <-> planes consistency, with a NumPy refit of each
    plane's points as the reference for centroid, normal and d."""
    assert list(info) == [
        "num_points",
        "num_planes",
        "num_unassigned",
        "elapsed_seconds",
        "cancelled",
        "planes",
    ]
    assert labels.dtype == np.int32 and labels.shape == (len(coords),)
    assert info["num_points"] == len(coords)
    assert info["num_planes"] == len(info["planes"])
    assert info["num_unassigned"] == int(np.sum(labels < 0))
    assert isinstance(info["elapsed_seconds"], float) and info["elapsed_seconds"] >= 0
    assert labels.min() >= -1 and labels.max() < info["num_planes"]
    for k, plane in enumerate(info["planes"]):
        assert list(plane) == ["centroid", "normal", "d", "size"]
        pts = coords[labels == k].astype(np.float64)
        assert plane["size"] == len(pts)
        c = np.array(plane["centroid"])
        n = np.array(plane["normal"])
        np.testing.assert_allclose(c, pts.mean(axis=0), atol=1e-4)
        ref_n = np.linalg.svd(pts - pts.mean(axis=0), full_matrices=False)[2][-1]
        assert abs(n @ ref_n) == pytest.approx(1.0, abs=1e-5)
        assert np.linalg.norm(n) == pytest.approx(1.0, abs=1e-6)
        assert plane["d"] == pytest.approx(-float(np.float32(n) @ np.float32(c)), abs=1e-5)


@pytest.mark.parametrize("mode", ["compute", "use_provided"])
def test_scene_planes_found_largest_first(scene, mode, capfd):
    coords, sizes = scene
    normals = None
    if mode == "use_provided":
        truth = [true_plane(*p[:3])[0] for p in SCENE_PLANES]
        normals = np.concatenate(
            [np.tile(n, (s, 1)) for n, s in zip(truth, sizes)]
            + [np.tile([0.0, 0.0, 1.0], (len(coords) - sum(sizes), 1))]
        )
    labels, info = run(
        coords, capfd, normals=normals, normal_mode=mode, params={"min_points": 300, "seed": 11}
    )
    check_result_invariants(coords, labels, info)
    assert info["cancelled"] is False
    assert info["num_planes"] == len(SCENE_PLANES)
    found = info["planes"]
    assert [p["size"] for p in found] == sorted((p["size"] for p in found), reverse=True)
    starts = np.cumsum([0] + sizes)
    for k, (plane, spec) in enumerate(zip(found, SCENE_PLANES)):
        n_true, d_true = true_plane(*spec[:3])
        n = np.array(plane["normal"])
        sign = np.sign(n @ n_true)
        assert sign * n @ n_true > 0.9995
        assert sign * plane["d"] == pytest.approx(d_true, abs=0.005)
        # Inliers are those of the best three-point candidate, so a few noisy
        # points at the far edges of a tilted candidate may stay unassigned.
        own = labels[starts[k] : starts[k + 1]]
        assert np.mean(own == k) > 0.99
        assert plane["size"] - np.sum(own == k) <= 20  # plus a few clutter points


def test_coplanar_patches_far_apart_are_cut(rng, capfd):
    small = plane_patch(rng, (6.0, 0.0, 1.0), (1, 0, 0), (0, 1, 0), 1.0, 1.0, SPACING, 0.002)
    big = plane_patch(rng, (0.0, 0.0, 1.0), (1, 0, 0), (0, 1, 0), 2.0, 1.5, SPACING, 0.002)
    coords = np.concatenate([small, big]).astype(np.float32)
    labels, info = run(coords, capfd, params={"min_points": 100, "seed": 3})
    check_result_invariants(coords, labels, info)
    assert [p["size"] for p in info["planes"]] == [len(big), len(small)]
    assert np.all(labels[len(small) :] == 0) and np.all(labels[: len(small)] == 1)
    for plane, patch in zip(info["planes"], [big, small]):
        n = np.array(plane["normal"])
        assert abs(n[2]) == pytest.approx(1.0, abs=1e-4)
        # The fitted plane passes through the patch: z = 1 at its centre.
        centre = patch.mean(axis=0) * [1, 1, 0] + [0, 0, 1]
        assert abs(n @ centre + plane["d"]) < 1e-3


def test_equal_coplanar_patches_tie_goes_to_lower_index(rng, capfd):
    a = plane_patch(rng, (5.0, 0.0, 0.0), (1, 0, 0), (0, 1, 0), 1.0, 1.0, 0.1)
    b = plane_patch(rng, (0.0, 0.0, 0.0), (1, 0, 0), (0, 1, 0), 1.0, 1.0, 0.1)
    coords = np.concatenate([a, b]).astype(np.float32)
    labels, info = run(coords, capfd, params={"min_points": 50, "cluster_epsilon": 0.05})
    assert info["num_planes"] == 2
    assert np.all(labels[: len(a)] == 0) and np.all(labels[len(a) :] == 1)


def test_run_ends_at_plane_whose_component_is_too_small(rng, capfd):
    # Many coplanar 4x4 tiles far apart (the most inliers, but no tile reaches
    # min_points) and one compact plane elsewhere that alone would qualify.
    tiles = [
        plane_patch(rng, (3.0 * i, 3.0 * j, 0.0), (1, 0, 0), (0, 1, 0), 0.3, 0.3, 0.1)
        for i in range(5)
        for j in range(5)
    ]
    compact = plane_patch(rng, (0.0, -5.0, 2.0), (1, 0, 0), (0, 0, 1), 1.0, 1.0, 0.1)
    coords = np.concatenate(tiles + [compact]).astype(np.float32)
    assert sum(map(len, tiles)) > len(compact) > 60
    labels, info = run(coords, capfd, params={"min_points": 60, "cluster_epsilon": 0.05})
    assert info["num_planes"] == 0 and np.all(labels == -1)


def test_identical_points_give_no_plane(capfd):
    labels, info = run(np.ones((40, 3)), capfd, params={"min_points": 3})
    assert info["num_planes"] == 0 and np.all(labels == -1)


def test_provided_normals_used_unchanged_and_sign_free(rng, capfd):
    coords = plane_patch(rng, (0, 0, 0), (1, 0, 0), (0, 1, 0), 1.5, 1.5, 0.05, 0.002)
    coords = coords.astype(np.float32)
    up = np.tile([0.0, 0.0, 1.0], (len(coords), 1))
    flipped = up * np.where(rng.random(len(coords)) < 0.5, -1.0, 1.0)[:, None]
    params = {"min_points": 50, "seed": 5}
    ref = run(coords, capfd, normals=up, normal_mode="use_provided", params=params)
    for normals, mode in [(flipped, "use_provided"), (up, "use_existing")]:
        got = run(coords, capfd, normals=normals, normal_mode=mode, params=params)
        assert digest(*got) == digest(*ref)
    # Normals lying in the plane fail the 25 degree test, unless it is NaN.
    sideways = np.tile([1.0, 0.0, 0.0], (len(coords), 1))
    assert (
        run(coords, capfd, normals=sideways, normal_mode="use_provided", params=params)[1][
            "num_planes"
        ]
        == 0
    )
    nan_params = dict(params, normal_threshold_deg=math.nan)
    assert (
        run(coords, capfd, normals=sideways, normal_mode="use_provided", params=nan_params)[1][
            "num_planes"
        ]
        == 1
    )


def test_stdout_lines(capfd):
    coords = np.zeros((5, 3))
    _, info = brindel.segment_planes(coords, np.zeros((5, 3)), normal_mode="use_existing")
    assert capfd.readouterr().out == (
        f"[brindel] Using provided normals...\n[brindel] Done in {info['elapsed_seconds']:g}s\n"
    )


# --- determinism ----------------------------------------------------------------

DETERMINISM_SCRIPT = textwrap.dedent(
    """
    import hashlib, sys
    import numpy as np
    import brindel
    sys.path.insert(0, {tests!r})
    from test_brindel import make_scene, digest
    coords, _ = make_scene(np.random.default_rng(77))
    labels, info = brindel.segment_planes(coords, params={{"min_points": 300, "seed": 42}})
    print("DIGEST", digest(labels, info))
    """
)


def test_same_seed_same_result_across_runs_and_processes(capfd):
    coords, _ = make_scene(np.random.default_rng(77))
    params = {"min_points": 300, "seed": 42}
    first = digest(*run(coords, capfd, params=params))
    assert digest(*run(coords, capfd, params=params)) == first
    script = DETERMINISM_SCRIPT.format(tests=str(__import__("pathlib").Path(__file__).parent))
    for _ in range(2):
        out = subprocess.run(
            [sys.executable, "-c", script], capture_output=True, text=True, check=True
        ).stdout
        assert f"DIGEST {first}" in out.splitlines()


# --- progress during a run ------------------------------------------------------


def test_finished_run_progress_and_stale_cancel_cleared(scene, capfd):
    coords, _ = scene
    p = brindel.Progress()
    p.request_cancel()
    _, info = run(coords, capfd, params={"min_points": 300, "seed": 1}, progress=p)
    assert info["cancelled"] is False and info["num_planes"] == 3
    assert snapshot(p) == (len(coords), len(coords), False, "Done", 3, info["num_unassigned"], 0)


def test_cancel_from_second_thread(rng, capfd):
    # One plane, then a cloud of scattered points in which no candidate ever
    # reaches min_points: without a cancel the second search would run its
    # full (huge) iteration cap.
    plane = plane_patch(rng, (0, 0, 0), (1, 0, 0), (0, 1, 0), 2.0, 2.0, 0.05, 0.002)
    scatter = rng.uniform([3, 3, 3], [8, 8, 8], (3000, 3))
    coords = np.concatenate([plane, scatter]).astype(np.float32)
    params = {
        "min_points": 500,
        "max_iterations_per_plane": 50_000_000,
        "normal_threshold_deg": 89.9,
        "seed": 9,
    }
    p = brindel.Progress()
    p.request_cancel()  # stale: cleared by the call's reset
    returned = threading.Event()
    seen = set()

    def cancel_when_searching_second_plane():
        while not returned.is_set():
            stage = p.stage()
            seen.add(stage)
            if p.planes_found() == 1 and stage == "Searching plane 2...":
                p.request_cancel()
                return

    canceller = threading.Thread(target=cancel_when_searching_second_plane)
    canceller.start()
    try:
        labels, info = run(coords, capfd, params=params, progress=p)
    finally:
        returned.set()
        canceller.join()
    assert info["cancelled"] is True
    assert info["num_planes"] == 1 and info["planes"][0]["size"] == len(plane)
    assert np.all(labels[: len(plane)] == 0) and np.all(labels[len(plane) :] == -1)
    assert p.cancelled() is True and p.done() == len(plane)
    assert p.stage() == "Searching plane 2..." and p.planes_found() == 1
    assert p.active_points_remaining() == len(scatter)
    assert "Done" not in seen
