"""quorlane.SeededGrower: one region grown from a chosen seed."""

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from conftest import plane_patch
from test_quorlane_segment import SPACING, room_scene

import quorlane


@pytest.fixture(scope="module")
def room():
    return room_scene(np.random.default_rng(11))


@pytest.fixture(scope="module")
def room_grower(room):
    return quorlane.SeededGrower(room[0])


def interior_seed(pts, gt, plane):
    """The point of `plane` nearest to the plane's centroid."""
    members = np.where(gt == plane)[0]
    centre = pts[members].mean(axis=0)
    return int(members[np.argmin(((pts[members] - centre) ** 2).sum(axis=1))])


@pytest.mark.parametrize("plane", [0, 1, 4, 5])
def test_grows_the_plane_holding_the_seed(room, room_grower, plane):
    pts, gt, _ = room
    seed = interior_seed(pts, gt, plane)
    indices, info = room_grower.grow(seed)
    assert indices.dtype == np.int32 and indices.ndim == 1
    assert np.all(np.diff(indices) > 0) and seed in indices
    assert info == {"seed_index": seed, "num_points": len(indices), "accepted": True}
    assert list(info) == ["seed_index", "num_points", "accepted"]
    on_plane = np.isin(np.where(gt == plane)[0], indices).mean()
    assert on_plane >= 0.85
    assert (gt[indices] == plane).mean() >= 0.99
    # The same seed always gives the same region.
    assert np.array_equal(room_grower.grow(seed)[0], indices)


def test_provided_normals_and_modes(room, capfd):
    pts, gt, normals = room
    seed = interior_seed(pts, gt, 0)
    provided = quorlane.SeededGrower(pts, normals, normal_mode="use_provided")
    existing = quorlane.SeededGrower(pts, normals.tolist(), normal_mode="use_existing")
    a, _ = provided.grow(seed)
    b, _ = existing.grow(seed)
    assert np.array_equal(a, b)
    # Exact normals: the whole floor.
    assert np.array_equal(a, np.where(gt == 0)[0])
    # "compute" ignores a malformed normals argument; nothing is printed.
    quorlane.SeededGrower(pts[:100], "not normals")
    assert capfd.readouterr().out == ""


BAD_PARAMS = {"tau": 2.0}


@pytest.mark.parametrize(
    "coords, normals, normal_mode, params, message",
    [
        (np.zeros((4, 2)), None, "bogus", BAD_PARAMS, "coords must be a (N,3) float array"),
        (np.zeros((4, 3)), None, "bogus", BAD_PARAMS, "Unable to cast Python instance of type "),
        (np.zeros((4, 3)), None, "bogus", {}, "normal_mode must be 'compute' or 'use_provided'"),
        (np.zeros((4, 3)), None, "use_provided", {}, "normal_mode='use_provided' requires normals"),
        (
            np.zeros((4, 3)),
            np.zeros((3, 2)),
            "use_provided",
            {},
            "normals must be a (N,3) float array",
        ),
        (
            np.zeros((4, 3)),
            np.zeros((3, 3)),
            "use_existing",
            {},
            "normals must have the same number of rows as coords",
        ),
    ],
)
def test_constructor_checks_in_order(coords, normals, normal_mode, params, message):
    """Each case also carries the later cases' faults, so the earlier check wins."""
    with pytest.raises(RuntimeError) as err:
        quorlane.SeededGrower(coords, normals, normal_mode=normal_mode, params=params)
    assert str(err.value).startswith(message)


def test_seed_range_and_conversions():
    empty = quorlane.SeededGrower(np.zeros((0, 3), np.float32))
    with pytest.raises(RuntimeError, match="^seed_index out of range$"):
        empty.grow(0)
    pts = np.zeros((5, 3), np.float32)
    grower = quorlane.SeededGrower(pts)
    indices, info = grower.grow(4)  # the last point: no error, nothing grown
    assert indices.shape == (0,) and indices.dtype == np.int32
    assert info == {"seed_index": 4, "num_points": 0, "accepted": False}
    with pytest.raises(RuntimeError, match="^seed_index out of range$"):
        grower.grow(5)
    with pytest.raises(RuntimeError, match="^seed_index out of range$"):
        grower.grow(2**64 - 1)
    for bad in (-1, 1.0, "1", None):
        with pytest.raises(TypeError):
            grower.grow(bad)
    with pytest.raises(TypeError):
        quorlane.SeededGrower(pts, None, "compute")  # normal_mode is keyword-only
    with pytest.raises(TypeError):
        quorlane.SeededGrower(pts, params=None)


def test_gate_tau_and_gating_off(rng):
    """A small square of 25 points: fewer than the default tau of 80, so its region
    is emptied; a gate asking for more neighbours than it holds rejects it unless
    gating is off."""
    square = plane_patch(rng, (0, 0, 0), (1, 0, 0), (0, 1, 0), 0.12, 0.12, SPACING)
    square = square.astype(np.float32)
    assert len(square) == 25
    assert quorlane.SeededGrower(square).grow(12)[1]["accepted"] is False
    # More neighbours asked for than the square holds: the gate rejects every seed.
    small_tau = {"tau": 20, "seed_min_neighbors": 26}
    assert quorlane.SeededGrower(square, params=small_tau).grow(12)[1]["num_points"] == 0
    ungated = quorlane.SeededGrower(square, params={**small_tau, "enable_seed_gating": False})
    indices, info = ungated.grow(12)
    assert info["accepted"] and np.array_equal(indices, np.arange(25))


@pytest.mark.parametrize("perform_cca", [True, False])
def test_only_the_seeds_connected_part_is_kept(rng, perform_cca):
    """Two coplanar patches 0.1 apart: within the neighbour radius (0.17), so the
    growth bridges the gap, but more than two voxel edges (2 x 0.035) apart."""
    left = plane_patch(rng, (0, 0, 0), (1, 0, 0), (0, 1, 0), 0.6, 0.6, SPACING)
    right = plane_patch(rng, (0.7, 0, 0), (1, 0, 0), (0, 1, 0), 0.6, 0.6, SPACING)
    pts = np.vstack([left, right]).astype(np.float32)
    grower = quorlane.SeededGrower(pts, params={"perform_cca": perform_cca})
    seed = len(left) // 2
    indices, _ = grower.grow(seed)
    expected = np.arange(len(left)) if perform_cca else np.arange(len(pts))
    assert np.array_equal(indices, expected)


def test_concurrent_grows_on_one_object(room, room_grower):
    """Several Python threads grow from one object at once; every result equals
    the one grown alone."""
    pts, gt, _ = room
    rng = np.random.default_rng(5)
    seeds = [int(s) for s in rng.choice(len(pts), 48, replace=False)]
    seeds += [interior_seed(pts, gt, p) for p in range(gt.max() + 1)]
    alone = {s: room_grower.grow(s)[0] for s in seeds}
    barrier = threading.Barrier(6)

    def work(part):
        barrier.wait()  # all six start together
        return [(s, room_grower.grow(s)[0]) for s in part]

    parts = [seeds[i::3] for i in range(3)] + [seeds[::-1][i::3] for i in range(3)]
    with ThreadPoolExecutor(max_workers=6) as pool:
        results = [r for f in [pool.submit(work, p) for p in parts] for r in f.result()]
    assert len(results) == 2 * len(seeds)
    for s, indices in results:
        assert np.array_equal(indices, alone[s]), s


def test_point_order_of_the_input_does_not_matter(room, room_grower):
    pts, gt, _ = room
    perm = np.random.default_rng(9).permutation(len(pts))
    shuffled = quorlane.SeededGrower(pts[perm])
    for plane in (0, 4):
        seed = interior_seed(pts, gt, plane)
        indices, _ = room_grower.grow(seed)
        moved, _ = shuffled.grow(int(np.where(perm == seed)[0][0]))
        assert np.array_equal(np.sort(perm[moved]), indices)
