"""Region merging: the ostravin module, its progress object and merge_planar_regions."""

import threading

import numpy as np
import pytest
from conftest import plane_patch

import features
import ostravin
import quorlane

STAGES = [
    "Computing region geometry...",
    "Building adjacency graph...",
    "Merging compatible planar regions...",
    "Writing merged labels...",
    "Done",
]
INFO_KEYS = [
    "num_points",
    "num_input_regions",
    "num_planar_regions",
    "num_adjacency_pairs",
    "num_merge_candidates",
    "num_output_regions",
    "elapsed_seconds",
    "cancelled",
]
CAST_ERROR = "Unable to cast Python instance of type "


def merge(coords, labels, params=None, progress=None):
    return ostravin.merge_planar_regions(coords, labels, params or {}, progress)


def counters(info):
    return {k: info[k] for k in INFO_KEYS if k not in ("elapsed_seconds", "cancelled")}


def grid(x0, x1, y0, y1, spacing, z=0.0):
    """Regular grid on the plane z = const (no jitter: exact contact counts)."""
    xs = np.arange(x0, x1 + 1e-9, spacing)
    ys = np.arange(y0, y1 + 1e-9, spacing)
    xx, yy = np.meshgrid(xs, ys, indexing="ij")
    return np.column_stack([xx.ravel(), yy.ravel(), np.full(xx.size, z)])


# ---------------------------------------------------------------- module and progress


def test_module_contents():
    assert ostravin.__doc__ == "Planar region merging for instance fields"
    assert ostravin.Progress is ostravin._OstravinProgress
    members = [k for k in ostravin.Progress.__dict__ if k == "__init__" or not k.startswith("_")]
    assert members == ["__init__", "reset", "request_cancel", "cancelled", "done", "total", "stage"]
    for name in members[1:]:
        assert not isinstance(ostravin.Progress.__dict__[name], property)


def test_progress_new_and_reset():
    p = ostravin.Progress()
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (0, 0, False, "Idle")
    merge(np.zeros((1, 3)), [0], progress=p)
    p.request_cancel()
    p.reset(7)
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (0, 7, False, "Idle")
    p.reset(total=-3)
    assert p.total() == -3


@pytest.mark.parametrize("bad", [1.5, "2", None, 2**63])
def test_progress_reset_refuses_non_int64_and_keeps_state(bad):
    p = ostravin.Progress()
    p.reset(9)
    p.request_cancel()
    with pytest.raises(TypeError):
        p.reset(bad)
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (0, 9, True, "Idle")


def test_cancel_before_call_is_forgotten_and_run_ends_done():
    p = ostravin.Progress()
    p.request_cancel()
    labels, info = merge(np.zeros((3, 3)), [0, 0, 1], progress=p)
    assert info["cancelled"] is False
    assert (p.done(), p.total(), p.cancelled(), p.stage()) == (4, 4, False, "Done")
    assert labels.tolist() == [0, 0, 1]


def test_progress_subclass_is_accepted():
    class Watched(ostravin.Progress):
        pass

    p = Watched()
    merge(np.zeros((2, 3)), [0, 1], progress=p)
    assert p.stage() == "Done"


@pytest.mark.parametrize(
    "foreign", [42, quorlane.Progress(), features.Progress(), "progress", object()]
)
def test_foreign_progress_fails_with_cast_error(foreign):
    with pytest.raises(RuntimeError) as err:
        merge(np.zeros((2, 3)), [0, 1], progress=foreign)
    assert str(err.value).startswith(CAST_ERROR + str(type(foreign)))


def test_progress_is_refused_by_another_module():
    coords = np.ones((3, 3))
    voxel_hash = features.compute_voxel_hash(coords, 1.0)
    with pytest.raises(TypeError):
        features.compute_pcd_features(1.0, 1.0, coords, voxel_hash, ostravin.Progress())


# ---------------------------------------------------------------- arguments and checks


@pytest.mark.parametrize(
    "coords_shape, labels_shape, message",
    [
        ((4, 2), (5, 2), "coords must be a (N,3) float array"),
        ((4,), (4,), "coords must be a (N,3) float array"),
        ((4, 3), (4, 2), "labels must be a (N,) or (N,1) int array"),
        ((4, 3), (4, 1, 1), "labels must be a (N,) or (N,1) int array"),
        ((4, 3), (), "labels must be a (N,) or (N,1) int array"),
        ((4, 3), (5,), "labels length must match coords row count"),
        ((4, 3), (3, 1), "labels length must match coords row count"),
    ],
)
def test_shape_checks(coords_shape, labels_shape, message):
    # A bad parameter and a bad progress come later in the order of checks.
    with pytest.raises(RuntimeError) as err:
        ostravin.merge_planar_regions(
            np.zeros(coords_shape), np.zeros(labels_shape), {"min_contact_points": 2.0}, 42
        )
    assert str(err.value) == message


def test_parameter_error_comes_before_progress_error_and_leaves_progress_alone():
    p = ostravin.Progress()
    p.request_cancel()
    with pytest.raises(RuntimeError) as err:
        merge(np.zeros((2, 3)), [0, 1], {"min_region_size": 2**31}, p)
    assert str(err.value).startswith(CAST_ERROR + "<class 'int'>")
    with pytest.raises(RuntimeError) as err:
        ostravin.merge_planar_regions(np.zeros((2, 3)), [0, 1], {"min_contact_points": 2.0}, 42)
    assert str(err.value).startswith(CAST_ERROR + "<class 'float'>")
    assert (p.cancelled(), p.stage()) == (True, "Idle")


@pytest.mark.parametrize(
    "params",
    [
        {"min_contact_points": 2.0},
        {"min_contact_points": np.float64(3)},
        {"min_contact_points": None},
        {"min_region_size": "20"},
        {"min_region_size": -(2**31) - 1},
        {"neighbor_radius": "0.1"},
        {"plane_distance_threshold": None},
    ],
)
def test_parameter_values_of_wrong_type_fail_with_cast_error(params):
    with pytest.raises(RuntimeError, match="^" + CAST_ERROR):
        merge(np.zeros((2, 3)), [0, 1], params)


@pytest.mark.parametrize(
    "args",
    [
        (np.zeros((2, 3)), [0, 1], None),
        (np.zeros((2, 3)), [0, 1], [("min_region_size", 1)]),
        ({"x": 1}, [0, 1]),
        (np.zeros((2, 3)), ["a", "b"]),
    ],
)
def test_unconvertible_arguments_raise_type_error(args):
    with pytest.raises(TypeError):
        ostravin.merge_planar_regions(*args)


def test_keyword_arguments_and_default_params():
    labels, info = ostravin.merge_planar_regions(
        labels=[3, 3], coords=np.zeros((2, 3)), progress=None
    )
    assert labels.tolist() == [0, 0]
    assert info["num_input_regions"] == 1


def test_empty_input():
    p = ostravin.Progress()
    labels, info = merge(np.zeros((0, 3), np.float32), np.zeros(0, np.int32), progress=p)
    assert labels.dtype == np.int32 and labels.shape == (0,)
    assert list(info) == INFO_KEYS
    assert set(counters(info).values()) == {0}
    assert info["cancelled"] is False
    assert (p.done(), p.stage()) == (4, "Done")


@pytest.mark.parametrize(
    "convert",
    [
        lambda a: a.astype(np.int64),
        lambda a: a.astype(np.int16),
        lambda a: a.astype(np.float64) + 0.75,  # truncated toward zero by the cast
        lambda a: a.reshape(-1, 1),
        lambda a: a.astype(np.uint8).reshape(-1, 1),
        lambda a: a.tolist(),
        lambda a: a[::-1].copy()[::-1],  # non-contiguous view
    ],
)
def test_label_dtypes_and_shapes(convert):
    coords = grid(0, 0.3, 0, 0.1, 0.1)
    base = np.array([7, 7, 3, 3, 100, 100, 3, 7], dtype=np.int32)
    labels, info = merge(coords, convert(base), {"neighbor_radius": 1e-3})
    assert labels.dtype == np.int32 and labels.shape == (8,)
    # Numbered by first appearance, not by label value.
    assert labels.tolist() == [0, 0, 1, 1, 2, 2, 1, 0]
    assert info["num_output_regions"] == 3


def test_caller_arrays_are_never_written():
    """Arrays that need no conversion are read in place; the result must still be a
    new array and the inputs unchanged, also when regions merge."""
    coords = grid(0, 1, 0, 1, 0.05).astype(np.float32)
    labels = np.where(coords[:, 0] < 0.5, 10, 20).astype(np.int32)
    labels[::13] = -4
    coords_before, labels_before = coords.copy(), labels.copy()
    out, info = merge(coords, labels, {"neighbor_radius": 0.08})
    assert info["num_output_regions"] == 1
    assert not np.shares_memory(out, labels) and out is not labels
    np.testing.assert_array_equal(coords, coords_before)
    np.testing.assert_array_equal(labels, labels_before)


# ---------------------------------------------------------------- merge behaviour


def test_negative_labels_become_minus_one_and_count_as_nothing():
    coords = grid(0, 0.4, 0, 0.4, 0.1)
    labels, info = merge(coords, np.full(len(coords), -5))
    assert (labels == -1).all()
    assert set(counters(info).values()) == {0, len(coords)}
    assert info["num_points"] == len(coords)


def two_strips_with_contacts(pairs):
    """Two coplanar grid strips 0.2 apart (no contact under radius 0.05) plus, for each
    requested contact, one extra point of B placed 0.03 from a point of A (and more
    than 0.05 from every other point of A)."""
    a = grid(0, 1, 0, 1, 0.1)
    b = grid(1.2, 2.2, 0, 1, 0.1)
    extra = np.array([[1.03, 0.1 * k, 0.0] for k in range(0, 2 * pairs, 2)]).reshape(-1, 3)
    coords = np.vstack([a, b, extra])
    labels = np.r_[np.full(len(a), 4), np.full(len(b) + len(extra), 9)]
    return coords, labels


@pytest.mark.parametrize(
    "pairs, min_contact_points, merged",
    [(1, 2, True), (1, 3, False), (1, None, False), (2, None, False), (3, None, True)],
)
def test_contact_count_counts_each_close_pair_twice(pairs, min_contact_points, merged):
    coords, labels = two_strips_with_contacts(pairs)
    params = {"neighbor_radius": 0.05}
    if min_contact_points is not None:
        params["min_contact_points"] = min_contact_points
    out, info = merge(coords, labels, params)
    assert info["num_adjacency_pairs"] == 1
    assert info["num_merge_candidates"] == int(merged)
    assert info["num_output_regions"] == (1 if merged else 2)
    assert len(np.unique(out)) == info["num_output_regions"]


def test_chain_merges_through_the_middle_region():
    a = grid(0, 1, 0, 1, 0.04)
    b = grid(1.04, 2, 0, 1, 0.04)
    c = grid(2.04, 3, 0, 1, 0.04)
    coords = np.vstack([c, a, b])
    labels = np.r_[np.full(len(c), 2), np.full(len(a), 0), np.full(len(b), 1)]
    out, info = merge(coords, labels)
    assert (out == 0).all()
    assert counters(info) == {
        "num_points": len(coords),
        "num_input_regions": 3,
        "num_planar_regions": 3,
        "num_adjacency_pairs": 2,
        "num_merge_candidates": 2,
        "num_output_regions": 1,
    }


@pytest.mark.parametrize(
    "gap, threshold, merged", [(0.05, None, False), (0.05, 0.06, True), (0.02, None, True)]
)
def test_parallel_planes_merge_only_within_plane_distance(gap, threshold, merged):
    lower = grid(0, 1, 0, 1, 0.05)
    upper = grid(0, 1, 0, 1, 0.05, z=gap)
    params = {"neighbor_radius": 0.1}
    if threshold is not None:
        params["plane_distance_threshold"] = threshold
    _, info = merge(
        np.vstack([lower, upper]), np.r_[np.zeros(len(lower)), np.ones(len(upper))], params
    )
    assert info["num_adjacency_pairs"] == 1
    assert info["num_output_regions"] == (1 if merged else 2)


@pytest.mark.parametrize(
    "params, planar, merged",
    [
        ({}, 2, 1),
        ({"min_region_size": 500}, 0, 0),
        ({"planarity_threshold": 2.0}, 2, 1),  # clamped to 1; grids score 1
        ({"planarity_threshold": float("nan")}, 0, 1),
        ({"normal_angle_deg": float("nan")}, 2, 1),
        ({"normal_angle_deg": -5}, 2, 1),  # clamped to 0; both normals are exactly +-z
        ({"neighbor_radius": 0}, 2, 0),  # clamped to 1e-6: no contacts
        ({"plane_distance_threshold": float("nan")}, 2, 1),  # becomes 0; coplanar
        ({"min_contact_points": 10**6}, 2, 0),
        ({"min_contact_points": 0, "unknown": "ignored"}, 2, 1),
    ],
)
def test_parameters_and_their_clamps(params, planar, merged):
    a = grid(0, 1, 0, 0.5, 0.05)
    b = grid(0, 1, 0.54, 1, 0.05)
    _, info = merge(np.vstack([a, b]), np.r_[np.zeros(len(a)), np.ones(len(b))], params)
    assert info["num_planar_regions"] == planar
    assert info["num_merge_candidates"] == merged
    assert info["num_output_regions"] == 2 - merged


def chunked_scene(rng):
    """Planes of a small room, each cut into several labels by a grid of cells, as
    chunked region growing leaves them, plus unassigned points. Returns coords,
    labels and the index of the true plane of every point."""
    spacing, noise = 0.02, 0.002
    planes = [
        plane_patch(rng, (0, 0, 0), (1, 0, 0), (0, 1, 0), 1.6, 1.2, spacing, noise),  # floor
        plane_patch(rng, (0, 0, 0), (0, 1, 0), (0, 0, 1), 1.2, 0.8, spacing, noise),  # wall
        plane_patch(rng, (0, 1.2, 0), (1, 0, 0), (0, 0, 1), 1.6, 0.8, spacing, noise),  # wall
        # A platform 0.045 above the floor, partly over it: parallel, offset, in contact.
        plane_patch(rng, (1.35, 0, 0.045), (1, 0, 0), (0, 1, 0), 0.6, 1.2, spacing, noise),
    ]
    coords = np.vstack(planes)
    truth = np.concatenate([np.full(len(p), k) for k, p in enumerate(planes)])
    # Cell borders kept off the planes, so that noise cannot make speckled fragments.
    cells = np.floor((coords + 0.1) / 0.5).astype(np.int64)
    cell_ids = (cells[:, 0] * 31 + cells[:, 1]) * 31 + cells[:, 2]
    key = truth * 10**6 + cell_ids
    _, fragment, sizes = np.unique(key, return_inverse=True, return_counts=True)
    assert sizes.min() >= 40
    scrambled = rng.permutation(fragment.max() + 1) * 37 + 5
    labels = scrambled[fragment]
    labels[rng.random(len(labels)) < 0.02] = -1
    return coords, labels, truth, fragment.max() + 1


def test_split_planes_come_back_whole_and_stay_apart(rng):
    coords, labels, truth, fragments = chunked_scene(rng)
    out, info = merge(coords, labels)
    assert info["num_input_regions"] == fragments > 4 * 3
    assert ((out == -1) == (labels == -1)).all()
    kept = out >= 0
    pairs = set(zip(truth[kept].tolist(), out[kept].tolist()))
    # One output label per plane, and no label shared by two planes.
    assert len(pairs) == 4 == info["num_output_regions"]
    assert sorted(a for a, _ in pairs) == [0, 1, 2, 3]
    assert sorted(b for _, b in pairs) == [0, 1, 2, 3]
    # Labels are compact and numbered by first appearance in point order.
    first = out[kept][np.sort(np.unique(out[kept], return_index=True)[1])]
    assert first.tolist() == [0, 1, 2, 3]


def reference_merge(coords, labels, p):
    """Independent NumPy version: brute-force float32 contacts, float64 geometry."""
    coords32 = coords.astype(np.float32)
    r2 = np.float32(p["neighbor_radius"]) * np.float32(p["neighbor_radius"])
    counts = {}
    for i in np.flatnonzero(labels >= 0):
        d = coords32 - coords32[i]
        d2 = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
        for j in np.flatnonzero(d2 < r2):
            a, b = labels[i], labels[j]
            if j != i and b >= 0 and b != a:
                key = (min(a, b), max(a, b))
                counts[key] = counts.get(key, 0) + 1
    geo = {}
    for lab in np.unique(labels[labels >= 0]):
        pts = coords[labels == lab].astype(np.float64)
        c = pts.mean(axis=0)
        w, v = np.linalg.eigh((pts - c).T @ (pts - c) / len(pts))
        s = w.sum()
        geo[lab] = (len(pts), c, v[:, 0], 0.0 if s <= 1e-8 else max(1 - w[0] / s, 0.0))
    planar = sum(
        n >= p["min_region_size"] and q >= p["planarity_threshold"] for n, _, _, q in geo.values()
    )
    parent = {lab: lab for lab in geo}

    def root(x):
        while parent[x] != x:
            x = parent[x]
        return x

    candidates = 0
    for (a, b), count in counts.items():
        (na_, ca, va, qa), (nb_, cb, vb, qb) = geo[a], geo[b]
        angle = np.degrees(np.arccos(min(abs(va @ vb), 1.0)))
        dist = max(abs((cb - ca) @ va), abs((ca - cb) @ vb))
        if (
            count >= p["min_contact_points"]
            and min(na_, nb_) >= p["min_region_size"]
            and min(qa, qb) >= p["planarity_threshold"]
            and angle <= p["normal_angle_deg"]
            and dist <= p["plane_distance_threshold"]
        ):
            candidates += 1
            parent[root(b)] = root(a)
    out, numbers = np.full(len(labels), -1), {}
    for i, lab in enumerate(labels):
        if lab >= 0:
            out[i] = numbers.setdefault(root(lab), len(numbers))
    return out, {
        "num_planar_regions": planar,
        "num_adjacency_pairs": len(counts),
        "num_merge_candidates": candidates,
        "num_output_regions": len(numbers),
    }


def test_matches_brute_force_reference(rng):
    """A mixed scene: a floor in three pieces, a wall, a tilted ramp, a step, a blob
    that is not planar enough, a region too small, and unassigned points."""
    sp = 0.05
    parts = [
        plane_patch(rng, (0, 0, 0), (1, 0, 0), (0, 1, 0), 0.6, 1.0, sp),
        plane_patch(rng, (0.65, 0, 0), (1, 0, 0), (0, 1, 0), 0.6, 1.0, sp),
        plane_patch(rng, (1.3, 0, 0), (1, 0, 0), (0, 1, 0), 0.5, 0.5, sp),
        plane_patch(rng, (0, 0, 0.02), (0, 1, 0), (0, 0, 1), 1.0, 0.6, sp),  # wall
        plane_patch(rng, (1.3, 0.55, 0), (1, 0, 0.6), (0, 1, 0), 0.6, 0.45, sp),  # ramp
        plane_patch(rng, (1.85, 0, 0.05), (1, 0, 0), (0, 1, 0), 0.4, 0.5, sp),  # step
        rng.uniform((0.2, 1.02, 0), (0.5, 1.3, 0.3), (60, 3)),  # blob
        plane_patch(rng, (0.3, 1.03, 0), (1, 0, 0), (0, 1, 0), 0.1, 0.1, sp),  # tiny
    ]
    coords = np.vstack(parts)
    labels = np.concatenate([np.full(len(q), 11 * k + 3) for k, q in enumerate(parts)])
    labels[rng.random(len(labels)) < 0.03] = -2
    params = {
        "neighbor_radius": 0.08,
        "min_contact_points": 4,
        "planarity_threshold": 0.9,
        "normal_angle_deg": 8.0,
        "plane_distance_threshold": 0.03,
        "min_region_size": 15,
    }
    expected, expected_info = reference_merge(coords, labels, params)
    out, info = merge(coords, labels, params)
    assert {k: info[k] for k in expected_info} == expected_info
    np.testing.assert_array_equal(out, expected)
    assert 1 < info["num_merge_candidates"] < info["num_adjacency_pairs"]


# ---------------------------------------------------------------- cancellation


def test_cancel_from_another_thread_stops_the_contact_search():
    """A large flat cloud whose contact search would take seconds; a second thread
    waits until the adjacency stage has begun and then cancels."""
    rng = np.random.default_rng(7)
    n = 1_000_000
    coords = np.zeros((n, 3), np.float32)
    coords[:, :2] = rng.uniform(0, 100, (n, 2))
    cells = np.floor(coords[:, :2] / 10).astype(np.int32)
    labels = cells[:, 0] * 10 + cells[:, 1]
    labels[::1000] = -7
    p = ostravin.Progress()
    returned = threading.Event()

    def canceller():
        # Stage index 1 is published just before the tree is built and searched.
        while p.done() < 1 and not returned.is_set():
            pass
        p.request_cancel()

    thread = threading.Thread(target=canceller)
    thread.start()
    try:
        out, info = merge(coords, labels, {"neighbor_radius": 0.5}, p)
    finally:
        returned.set()
        thread.join()
    assert info["cancelled"] is True
    assert (p.cancelled(), p.done(), p.total()) == (True, 1, 4)
    assert p.stage() == "Building adjacency graph..."
    assert counters(info) == {
        "num_points": n,
        "num_input_regions": 100,
        "num_planar_regions": 100,
        "num_adjacency_pairs": 0,
        "num_merge_candidates": 0,
        "num_output_regions": 0,
    }
    assert info["elapsed_seconds"] == 0.0
    # The input labels come back unchanged, negative values included.
    np.testing.assert_array_equal(out, labels)
