"""The features module: voxel hash, radius queries and per-point eigen features,
checked against brute-force NumPy references."""

import hashlib
import os
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

import features
import quorlane

MASK64 = (1 << 64) - 1
INT64_MIN = -(2**63)


# ---------------------------------------------------------------- references


def splitmix(v):
    z = (v + 0x9E3779B97F4A7C15) & MASK64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return z ^ (z >> 31)


def ref_cell_hash(ix, iy, iz):
    return (
        splitmix(ix & MASK64)
        ^ ((splitmix(iy & MASK64) << 1) & MASK64)
        ^ ((splitmix(iz & MASK64) << 2) & MASK64)
    )


def ref_cells(points, inv):
    """Cell indices: floor(double(coord) * double(float32 inv)); NaN/out of range -> INT64_MIN."""
    prod = np.floor(np.asarray(points, np.float32).astype(np.float64) * np.float64(np.float32(inv)))
    ok = np.isfinite(prod) & (prod >= -(2.0**63)) & (prod < 2.0**63)
    out = np.full(prod.shape, INT64_MIN, dtype=np.int64)
    out[ok] = prod[ok].astype(np.int64)
    return out


def ref_neighbors(points, query, radius, voxel_size):
    """Rows with r^2 >= (dx^2 + dy^2) + dz^2 in float32, grouped by cell in (ix, iy, iz)
    order, ascending within a cell."""
    p = np.asarray(points, np.float32)
    q = np.asarray(query, np.float32).reshape(3)
    r = np.float32(radius)
    d = p - q
    d2 = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
    rows = np.nonzero(r * r >= d2)[0]
    cells = ref_cells(p[rows], np.float32(1.0) / np.float32(voxel_size))
    order = np.lexsort((rows, cells[:, 2], cells[:, 1], cells[:, 0]))
    return rows[order]


def ref_features(points, radius):
    """Eigenvalues (ascending) and smallest-eigenvalue eigenvectors of the scatter about
    each point, in float64."""
    p = np.asarray(points, np.float32)
    n = p.shape[0]
    r = np.float32(radius)
    mats = np.zeros((n, 3, 3))
    for i in range(n):
        d = p - p[i]
        d2 = (d[:, 0] * d[:, 0] + d[:, 1] * d[:, 1]) + d[:, 2] * d[:, 2]
        nb = d[r * r >= d2].astype(np.float64)
        mats[i] = nb.T @ nb
    values, vectors = np.linalg.eigh(mats)
    return values, vectors[:, :, 0]


@pytest.fixture
def cloud(rng):
    """A small cloud with negative coordinates, a few exact duplicates and two planes."""
    blob = rng.uniform(-2.0, 2.0, (500, 3))
    floor = np.column_stack([rng.uniform(-2, 2, (200, 2)), np.full(200, -1.25)])
    wall = np.column_stack([np.full(150, 1.5), rng.uniform(-2, 2, (150, 2))])
    pts = np.vstack([blob, floor, wall, blob[:10]]).astype(np.float32)
    return pts


# ---------------------------------------------------------------- module and progress


def test_module_contents():
    assert features.__doc__ == "Point cloud feature utilities"
    assert features.Progress is features._FeaturesProgress
    names = [
        "VoxelHash",
        "voxel_key",
        "compute_voxel_hash",
        "get_neighbor_inds_radius",
        "compute_pcd_features",
    ]
    assert all(callable(getattr(features, name)) for name in names)


def test_progress_object():
    p = features.Progress()
    assert (p.done(), p.total(), p.cancelled()) == (0, 0, False)
    p.request_cancel()
    assert p.cancelled() is True
    p.reset(7)
    assert (p.done(), p.total(), p.cancelled()) == (0, 7, False)
    p.reset(total=-3)
    assert p.total() == -3
    for name in ("reset", "request_cancel", "cancelled", "done", "total"):
        assert not isinstance(features.Progress.__dict__[name], property)


@pytest.mark.parametrize("bad", [2.5, "3", None])
def test_progress_reset_refuses_non_integers(bad):
    with pytest.raises(TypeError):
        features.Progress().reset(bad)


# ---------------------------------------------------------------- cell and hash


def test_voxel_key_examples():
    assert features.voxel_key(0.0, 0.0, 0.0, 1.0) == 0xAEE358AE6151604D
    assert features.voxel_key(1.0, 2.0, 3.0, 1.0) == 0xCB9615C3DC2ACEE9
    assert features.voxel_key(x=1, y=2, z=3, inv_s=1) == 0xCB9615C3DC2ACEE9


@pytest.mark.parametrize(
    "xyz, inv, cell",
    [
        ((2.0, -0.5, 0.25), 1.0, (2, -1, 0)),  # an exact integer product is its own cell
        ((-1.0, -1e-30, 3.999), 1.0, (-1, -1, 3)),
        ((0.7, -0.7, 5.0), 0.0, (0, 0, 0)),  # inv 0: every finite point in cell 0
        ((1.0, 2.0, 3.0), -1.0, (-1, -2, -3)),  # a negative inverse numbers from the other side
        ((float("nan"), 1.0, float("inf")), 1.0, (INT64_MIN, 1, INT64_MIN)),
        ((1e30, -1e30, 1.0), 1e10, (INT64_MIN, INT64_MIN, 10**10)),  # outside int64
        ((1.0, 1.0, 1.0), float("nan"), (INT64_MIN, INT64_MIN, INT64_MIN)),
    ],
)
def test_voxel_key_cells(xyz, inv, cell):
    assert features.voxel_key(*xyz, inv) == ref_cell_hash(*cell)


def test_voxel_key_matches_reference_on_random_points(rng):
    pts = rng.uniform(-1e4, 1e4, (200, 3)).astype(np.float32)
    cells = ref_cells(pts, 0.37)
    for p, c in zip(pts, cells):
        assert features.voxel_key(*map(float, p), 0.37) == ref_cell_hash(*map(int, c))


def test_voxel_hash_counts_occupied_cells(cloud):
    assert len(features.VoxelHash()) == 0
    assert len(features.compute_voxel_hash(np.zeros((0, 3)), 2.0)) == 0
    for inv in (0.5, 2.0, 7.3):
        expected = len(np.unique(ref_cells(cloud, inv), axis=0))
        assert len(features.compute_voxel_hash(cloud, inv)) == expected
    assert len(features.compute_voxel_hash(positive_coords=cloud, inv_s=0.0)) == 1
    nan_rows = np.array([[np.nan, 0, 0], [np.nan, 0, 0], [0, 0, 0]])
    assert len(features.compute_voxel_hash(nan_rows, 1.0)) == 2


@pytest.mark.parametrize("shape", [(5,), (5, 2), (5, 4), (5, 3, 1)])
def test_voxel_hash_shape_check(shape):
    with pytest.raises(RuntimeError, match=r"^positive_coords must be a \(N,3\) float array$"):
        features.compute_voxel_hash(np.zeros(shape), 1.0)


def test_voxel_hash_conversions():
    with pytest.raises(TypeError):
        features.compute_voxel_hash("not an array", 1.0)
    with pytest.raises(TypeError):
        features.compute_voxel_hash(np.zeros((2, 3)), "1.0")
    assert len(features.compute_voxel_hash([[0, 0, 0], [1, 1, 1]], 1)) == 2


# ---------------------------------------------------------------- radius query


@pytest.mark.parametrize("radius, voxel", [(0.3, 0.3), (0.45, 0.2), (0.25, 0.6), (1.0, 1.0)])
def test_neighbors_match_brute_force_in_cell_order(cloud, rng, radius, voxel):
    h = features.compute_voxel_hash(cloud, np.float32(1.0) / np.float32(voxel))
    queries = np.vstack([cloud[rng.choice(len(cloud), 15)], rng.uniform(-2.5, 2.5, (10, 3))])
    for q in queries.astype(np.float32):
        got = features.get_neighbor_inds_radius(radius, q, voxel, h, cloud)
        assert got.dtype == np.uint32 and got.ndim == 1
        np.testing.assert_array_equal(got, ref_neighbors(cloud, q, radius, voxel))


def test_neighbors_grouped_by_cell_x_outermost():
    pts = np.array([[0.1, 0.1, 0.1], [-0.1, 0.1, 0.1], [0.2, 0.2, 0.2]], np.float32)
    h = features.compute_voxel_hash(pts, 1.0)
    got = features.get_neighbor_inds_radius(0.5, [0.0, 0.1, 0.1], 1.0, h, pts)
    assert got.tolist() == [1, 0, 2]


def test_neighbor_at_exactly_radius_is_included():
    pts = np.array([[0, 0, 0], [0.5, 0, 0], [0, 0.75, 0]], np.float32)
    h = features.compute_voxel_hash(pts, 2.0)
    assert features.get_neighbor_inds_radius(0.5, pts[0], 0.5, h, pts).tolist() == [0, 1]
    # The query (1,3) shape gives the same result as (3,).
    got = features.get_neighbor_inds_radius(0.75, pts[:1], 0.5, h, pts)
    assert got.tolist() == [0, 2, 1]  # cell (0, 1, 0) comes before (1, 0, 0)


@pytest.mark.parametrize(
    "radius, voxel",
    [(0.0, 0.5), (-1.0, 0.5), (0.5, 0.0), (0.5, -0.5), (float("nan"), 0.5)],
)
def test_query_without_search_gives_empty(cloud, radius, voxel):
    h = features.compute_voxel_hash(cloud, 2.0)
    got = features.get_neighbor_inds_radius(radius, cloud[0], voxel, h, cloud)
    assert got.dtype == np.uint32 and got.shape == (0,)
    empty = features.get_neighbor_inds_radius(0.5, cloud[0], 0.5, features.VoxelHash(), cloud)
    assert empty.shape == (0,)


def test_nan_voxel_size_visits_only_the_nan_cell():
    pts = np.array([[np.nan, 0, 0], [0, 0, 0]], np.float32)
    h = features.compute_voxel_hash(pts, np.nan)
    got = features.get_neighbor_inds_radius(1e30, [0, 0, 0], np.nan, h, pts)
    assert got.tolist() == [1]


@pytest.mark.parametrize("shape", [(2, 3), (3, 1), (4,), (1, 1, 3), (0,)])
def test_query_shape_check_comes_first(shape):
    with pytest.raises(RuntimeError, match=r"^query must be a \(3,\) or \(1,3\) float array$"):
        features.get_neighbor_inds_radius(
            1.0, np.zeros(shape), 1.0, features.VoxelHash(), np.zeros(5)
        )
    with pytest.raises(RuntimeError, match=r"^positive_coords must be a \(N,3\) float array$"):
        features.get_neighbor_inds_radius(1.0, np.zeros(3), 1.0, features.VoxelHash(), np.zeros(5))


def test_none_voxel_hash_is_refused_before_any_check(cloud):
    with pytest.raises(RuntimeError, match="voxel_hash"):
        features.get_neighbor_inds_radius(1.0, np.zeros(7), 1.0, None, np.zeros(5))
    with pytest.raises(RuntimeError, match="voxel_hash"):
        features.compute_pcd_features(1.0, 1.0, np.zeros(5), None)
    with pytest.raises(TypeError):
        features.get_neighbor_inds_radius(1.0, np.zeros(3), 1.0, object(), cloud)


def test_rows_past_the_array_are_never_read(cloud):
    """A hash built from a longer array: stored rows at or past N are skipped."""
    h = features.compute_voxel_hash(cloud, 2.0)
    short = cloud[:100]
    got = features.get_neighbor_inds_radius(5.0, cloud[0], 0.5, h, short)
    assert sorted(got.tolist()) == list(range(100))
    ev, _ = features.compute_pcd_features(0.5, 0.5, short, h)
    ref_ev, _ = ref_features(short, 0.5)
    np.testing.assert_allclose(ev, ref_ev, atol=1e-4)


@pytest.mark.parametrize("voxel, radius", [(1e-6, 1.0), (1e-3, 50.0), (1e-9, 1e9)])
def test_search_box_far_larger_than_the_map(cloud, voxel, radius):
    """Boxes of up to ~10^19 cells (or more than int64 counts) visit only occupied cells,
    in the same order."""
    inv = np.float32(1.0) / np.float32(voxel)
    h = features.compute_voxel_hash(cloud, inv)
    for q in cloud[:20]:
        got = features.get_neighbor_inds_radius(radius, q, voxel, h, cloud)
        np.testing.assert_array_equal(got, ref_neighbors(cloud, q, radius, voxel))


def test_features_with_a_voxel_far_below_the_radius(cloud):
    """Every point's box spans ~10^18 cells; the loop walks the occupied ones."""
    h = features.compute_voxel_hash(cloud, 1e6)
    ev, _ = features.compute_pcd_features(1.0, 1e-6, cloud, h)
    np.testing.assert_allclose(ev, ref_features(cloud, 1.0)[0], rtol=1e-4, atol=1e-3)


# ---------------------------------------------------------------- features


def test_features_match_brute_force(cloud):
    radius = 0.6
    h = features.compute_voxel_hash(cloud, np.float32(1.0) / np.float32(radius))
    ev, nm = features.compute_pcd_features(radius, radius, cloud, h)
    assert ev.dtype == nm.dtype == np.float32
    assert ev.shape == nm.shape == cloud.shape
    assert ev.flags.c_contiguous and nm.flags.c_contiguous
    ref_ev, ref_nm = ref_features(cloud, radius)
    scale = np.maximum(ref_ev[:, 2:], 1e-6)
    np.testing.assert_allclose(ev / scale, ref_ev / scale, atol=1e-5)
    assert np.all(np.diff(ev, axis=1) >= 0)
    np.testing.assert_allclose(np.linalg.norm(nm, axis=1), 1.0, atol=1e-5)
    # Normals up to sign, where the smallest eigenvalue is well separated.
    separated = (ref_ev[:, 1] - ref_ev[:, 0]) > 1e-2 * ref_ev[:, 2]
    assert separated.sum() > len(cloud) // 2
    cos = np.abs(np.sum(nm[separated] * ref_nm[separated], axis=1))
    np.testing.assert_allclose(cos, 1.0, atol=1e-3)


def test_points_on_a_plane_have_vertical_normals(rng):
    from conftest import plane_patch

    pts = plane_patch(rng, (0, 0, 2.5), (1, 0, 0), (0, 1, 0), 2.0, 2.0, 0.1).astype(np.float32)
    h = features.compute_voxel_hash(pts, 1 / 0.25)
    ev, nm = features.compute_pcd_features(0.25, 0.25, pts, h)
    np.testing.assert_allclose(ev[:, 0], 0.0, atol=1e-7)
    np.testing.assert_allclose(np.abs(nm[:, 2]), 1.0, atol=1e-6)


@pytest.mark.parametrize("radius, empty_hash", [(0.0, False), (-1.0, False), (0.5, True)])
def test_no_neighbors_gives_the_zero_matrix_result(cloud, radius, empty_hash):
    h = features.VoxelHash() if empty_hash else features.compute_voxel_hash(cloud, 2.0)
    ev, nm = features.compute_pcd_features(radius, 0.5, cloud, h)
    np.testing.assert_array_equal(ev, np.zeros_like(cloud))
    np.testing.assert_array_equal(nm, np.tile([1, 0, 0], (len(cloud), 1)))


def test_isolated_and_coincident_points():
    pts = np.array([[0, 0, 0], [0, 0, 0], [5, 5, 5]], np.float32)
    ev, nm = features.compute_pcd_features(1.0, 1.0, pts, features.compute_voxel_hash(pts, 1.0))
    np.testing.assert_array_equal(ev, np.zeros((3, 3)))
    np.testing.assert_array_equal(nm, np.tile([1, 0, 0], (3, 1)))


@pytest.mark.parametrize("bad", [[np.inf, 0.5, 0.5], [np.nan, np.nan, np.nan]], ids=["inf", "nan"])
def test_non_finite_rows_find_nothing_and_change_nothing(rng, bad):
    """Half the rows non-finite: they share one cell, where scanning it once
    per such row used to take quadratic time. They find no neighbours, and
    the finite rows get exactly the features they have on their own."""
    good = rng.uniform(0, 2, (3000, 3)).astype(np.float32)
    pts = np.empty((6000, 3), np.float32)
    pts[0::2], pts[1::2] = bad, good
    ev, nm = features.compute_pcd_features(0.2, 0.1, pts, features.compute_voxel_hash(pts, 10.0))
    alone = features.compute_pcd_features(0.2, 0.1, good, features.compute_voxel_hash(good, 10.0))
    np.testing.assert_array_equal(ev[1::2], alone[0])
    np.testing.assert_array_equal(nm[1::2], alone[1])
    np.testing.assert_array_equal(ev[0::2], np.zeros((3000, 3)))
    h = features.compute_voxel_hash(pts, 10.0)
    assert len(features.get_neighbor_inds_radius(0.2, pts[0], 0.1, h, pts)) == 0


def test_empty_cloud_and_progress():
    p = features.Progress()
    p.reset(99)
    empty = np.zeros((0, 3), np.float32)
    ev, nm = features.compute_pcd_features(1.0, 1.0, empty, features.VoxelHash(), p)
    assert ev.shape == nm.shape == (0, 3)
    assert (p.done(), p.total()) == (0, 0)


def test_progress_counts_every_point_and_reset_clears_an_earlier_cancel(cloud):
    h = features.compute_voxel_hash(cloud, 2.0)
    p = features.Progress()
    p.request_cancel()
    ev, _ = features.compute_pcd_features(0.5, 0.5, cloud, h, progress=p)
    assert (p.done(), p.total(), p.cancelled()) == (len(cloud), len(cloud), False)
    ev_plain, _ = features.compute_pcd_features(0.5, 0.5, cloud, h)
    ev_none, _ = features.compute_pcd_features(0.5, 0.5, cloud, h, None)
    np.testing.assert_array_equal(ev, ev_plain)
    np.testing.assert_array_equal(ev, ev_none)


def test_features_refuse_other_progress_objects(cloud):
    h = features.compute_voxel_hash(cloud, 2.0)
    with pytest.raises(TypeError):
        features.compute_pcd_features(0.5, 0.5, cloud, h, quorlane.Progress())
    with pytest.raises(TypeError):
        features.compute_pcd_features(0.5, 0.5, cloud, h, object())


def test_cancel_from_another_thread(rng):
    """A dense cloud with a large radius keeps the loop busy long enough for a second
    thread to cancel it: the call returns full-size arrays, skipped rows zero-filled."""
    pts = rng.uniform(0.0, 1.0, (20000, 3)).astype(np.float32)
    h = features.compute_voxel_hash(pts, 1 / 0.3)
    p = features.Progress()
    result = {}

    def run():
        result["out"] = features.compute_pcd_features(0.3, 0.3, pts, h, p)

    worker = threading.Thread(target=run)
    worker.start()
    while p.done() == 0 and worker.is_alive():
        time.sleep(0.0005)
    p.request_cancel()
    worker.join()
    ev, nm = result["out"]
    assert ev.shape == nm.shape == pts.shape
    assert p.cancelled() is True and p.total() == len(pts)
    assert 0 < p.done() < len(pts)
    skipped = np.all(ev == 0, axis=1) & np.all(nm == 0, axis=1)
    assert skipped.sum() == len(pts) - p.done()
    # Every row that was computed equals the uncancelled result.
    full_ev, full_nm = features.compute_pcd_features(0.3, 0.3, pts, h)
    np.testing.assert_array_equal(ev[~skipped], full_ev[~skipped])
    np.testing.assert_array_equal(nm[~skipped], full_nm[~skipped])


THREADS_SCRIPT = textwrap.dedent(
    """
    import hashlib, numpy as np, features
    rng = np.random.default_rng(7)
    pts = rng.normal(0.0, 1.0, (3000, 3)).astype(np.float32)
    h = features.compute_voxel_hash(pts, 1 / 0.4)
    ev, nm = features.compute_pcd_features(0.4, 0.4, pts, h)
    print(hashlib.sha256(ev.tobytes() + nm.tobytes()).hexdigest())
    """
)


def test_bitwise_identical_for_any_thread_count():
    digests = set()
    for threads in ("1", "2", "4"):
        env = dict(os.environ, OMP_NUM_THREADS=threads)
        out = subprocess.run(
            [sys.executable, "-c", THREADS_SCRIPT],
            env=env,
            check=True,
            capture_output=True,
            text=True,
        ).stdout.strip()
        digests.add(out)
    assert len(digests) == 1


def test_repeat_calls_are_identical(cloud):
    h = features.compute_voxel_hash(cloud, 2.0)
    first = features.compute_pcd_features(0.5, 0.5, cloud, h)
    second = features.compute_pcd_features(0.5, 0.5, cloud.astype(np.float64), h)
    for a, b in zip(first, second):
        assert hashlib.sha256(a.tobytes()).digest() == hashlib.sha256(b.tobytes()).digest()


def test_keyword_arguments(cloud):
    h = features.compute_voxel_hash(positive_coords=cloud, inv_s=2.0)
    got = features.get_neighbor_inds_radius(
        radius=0.5, query=cloud[3], voxel_size=0.5, voxel_hash=h, positive_coords=cloud
    )
    np.testing.assert_array_equal(
        got, features.get_neighbor_inds_radius(0.5, cloud[3], 0.5, h, cloud)
    )
    ev, _ = features.compute_pcd_features(
        radius=0.5,
        voxel_size=0.5,
        positive_coords=cloud,
        voxel_hash=h,
        progress=features.Progress(),
    )
    assert ev.shape == cloud.shape
