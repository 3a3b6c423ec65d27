"""Hostile input to the features module: any arrays, any numbers, mismatched
hashes. Every call returns exactly what the cell walk defines (checked against
an exact NumPy model in float32/float64), or raises the documented error; the
caller's arrays are never changed."""

import numpy as np
import pytest
from hostile_support import (
    ANY_VALUE,
    as_array,
    coordinates,
    hostile_arrays,
    is_xyz,
    raises_documented,
    shape_message,
    snapshot,
    to_float32,
)
from hypothesis import event, given
from hypothesis import strategies as st

import features
import quorlane

INT64_MIN = -(2**63)
MASK64 = 2**64 - 1

scalars = st.one_of(st.floats(1e-2, 10.0), st.floats(), ANY_VALUE)
small_clouds = hostile_arrays(max_rows=60)


@np.errstate(all="ignore")
def cells_of(points, inv):
    """compute_voxel_coord for every row: floor(double(p) * double(inv)) as int64,
    NaN and out of range giving INT64_MIN."""
    f = np.floor(np.asarray(points, np.float32).astype(np.float64) * np.float64(inv))
    ok = (f >= -(2.0**63)) & (f < 2.0**63)
    return np.where(ok, np.where(ok, f, 0).astype(np.int64), INT64_MIN)


def splitmix(v):
    z = (v + 0x9E3779B97F4A7C15) & MASK64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & MASK64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & MASK64
    return z ^ (z >> 31)


def cell_hash(cell):
    ix, iy, iz = (int(c) & MASK64 for c in cell)
    return (splitmix(ix) ^ (splitmix(iy) << 1) ^ (splitmix(iz) << 2)) & MASK64


@np.errstate(all="ignore")
def reference_neighbors(radius, query, voxel_size, build, inv_s, coords):
    """The rows a query must return, in order: rows filed (from `build` with
    `inv_s`) in a cell of the query's search box, present in `coords`, with
    float32 r^2 >= (dx^2 + dy^2) + dz^2; grouped by cell in (x, y, z) order,
    ascending within a cell."""
    r = np.float32(radius)
    v = np.float32(voxel_size)
    if build is None or len(build) == 0 or r <= 0 or v <= 0:
        return np.zeros(0, np.uint32)
    q = np.asarray(query, np.float32).reshape(-1)[:3]
    inv = np.float64(np.float32(1.0) / v)
    lo = cells_of(q - r, inv)
    hi = cells_of(q + r, inv)
    stored = cells_of(build, inv_s)
    rows = []
    for j in range(min(len(build), len(coords))):
        if not np.all((stored[j] >= lo) & (stored[j] <= hi)):
            continue
        d = coords[j] - q
        if r * r >= (d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]:
            rows.append((tuple(stored[j]), j))
    return np.array([j for _, j in sorted(rows)], np.uint32)


@given(coords=small_clouds, inv_s=scalars)
def test_voxel_hash_of_any_array(coords, inv_s):
    before = snapshot(coords)
    pts = as_array(coords, np.float32)
    inv = to_float32(inv_s)
    if pts is None or inv is None:
        event("not converted")
        with pytest.raises(TypeError):
            features.compute_voxel_hash(coords, inv_s)
    elif not is_xyz(pts):
        event("wrong shape")
        raises_documented(
            lambda: features.compute_voxel_hash(coords, inv_s),
            RuntimeError,
            shape_message("positive_coords"),
        )
    else:
        event("hash")
        h = features.compute_voxel_hash(coords, inv_s)
        assert len(h) == len({tuple(c) for c in cells_of(pts, np.float32(inv))})
    assert snapshot(coords) == before


@given(x=scalars, y=scalars, z=scalars, inv_s=scalars)
def test_voxel_key_of_any_numbers(x, y, z, inv_s):
    values = [to_float32(v) for v in (x, y, z, inv_s)]
    if None in values:
        with pytest.raises(TypeError):
            features.voxel_key(x, y, z, inv_s)
        return
    key = features.voxel_key(x, y, z, inv_s)
    assert type(key) is int
    assert key == cell_hash(cells_of(values[:3], np.float32(values[3])))


@np.errstate(all="ignore")
def matching_inverse(voxel_size):
    """The inverse cell size a query with this voxel size expects (1 when the
    size does not convert)."""
    v = to_float32(voxel_size)
    return float(np.float32(1.0) / np.float32(v)) if v is not None else 1.0


# The hash of a query: mostly built from the same array with the matching
# inverse size (the contract), else with any inverse size, from another array,
# empty, None, or an object of the wrong type.
voxel_hashes = st.one_of(
    st.just(("matching", None)),
    st.tuples(st.just("same"), scalars),
    st.tuples(st.just("other"), st.tuples(hostile_arrays(60, dtypes=[np.float32]), scalars)),
    st.sampled_from([("empty", None), ("none", None), ("wrong", None)]),
)


def make_hash(kind, arg, coords):
    """The VoxelHash argument and the points and inverse size it was built from."""
    if kind == "empty":
        return features.VoxelHash(), None, None
    if kind == "none":
        return None, None, None
    if kind == "wrong":
        return quorlane.Progress(), None, None
    build, inv_s = (coords, arg) if kind == "same" else arg
    pts = as_array(build, np.float32)
    inv = to_float32(inv_s)
    if pts is None or inv is None or pts.ndim != 2 or pts.shape[1] != 3:
        return features.VoxelHash(), None, None
    return features.compute_voxel_hash(pts, inv), pts, np.float32(inv)


@st.composite
def query_cases(draw):
    coords = draw(small_clouds)
    kind, arg = draw(voxel_hashes)
    voxel = draw(st.one_of(st.floats(0.05, 50.0), scalars))
    if kind == "matching":
        kind, arg = "same", matching_inverse(voxel)
    query = draw(
        st.one_of(
            st.sampled_from(["row0", "row1"]),
            st.lists(coordinates, min_size=3, max_size=3).map(np.array),
            hostile_arrays(2),
        )
    )
    radius = draw(st.one_of(st.floats(0.1, 1e3), scalars))
    return coords, kind, arg, voxel, query, radius


def take_row(pts, i):
    """Row i of the converted points, as a query (zeros when there is none)."""
    return pts[i] if pts is not None and pts.ndim == 2 and len(pts) > i else np.zeros(3)


@given(case=query_cases())
def test_radius_query_with_any_arguments(case):
    coords, kind, arg, voxel, query, radius = case
    pts = as_array(coords, np.float32)
    with np.errstate(all="ignore"):
        h, build, inv_s = make_hash(kind, arg, pts if pts is not None else np.zeros((0, 3)))
    if isinstance(query, str):
        query = take_row(pts, 1 if query == "row1" else 0)
    before = (snapshot(coords), snapshot(query))
    q = as_array(query, np.float32)
    converted = all(x is not None for x in (pts, q, to_float32(radius), to_float32(voxel)))

    def call():
        return features.get_neighbor_inds_radius(radius, query, voxel, h, coords)

    if not converted or kind == "wrong":
        event("TypeError")
        with pytest.raises(TypeError):
            call()
    elif kind == "none":
        with pytest.raises(RuntimeError, match="voxel_hash"):
            call()
    elif not (q.shape == (3,) or q.shape == (1, 3)):
        event("wrong query")
        raises_documented(call, RuntimeError, "query must be a (3,) or (1,3) float array")
    elif not is_xyz(pts):
        event("wrong coords")
        raises_documented(call, RuntimeError, shape_message("positive_coords"))
    else:
        got = call()
        event("neighbours" if len(got) else "no neighbours")
        assert type(got) is np.ndarray and got.dtype == np.uint32 and got.ndim == 1
        expected = reference_neighbors(to_float32(radius), q, to_float32(voxel), build, inv_s, pts)
        np.testing.assert_array_equal(got, expected)
    assert (snapshot(coords), snapshot(query)) == before


@np.errstate(all="ignore")
def check_feature_row(ev, nm, pts, neighbors, i):
    """Row i: the zero-matrix result without neighbours; otherwise, for a finite
    scatter, ascending eigenvalues close to the float64 ones and a unit normal."""
    if len(neighbors) == 0:
        assert ev.tolist() == [0.0, 0.0, 0.0] and nm.tolist() == [1.0, 0.0, 0.0]
        return
    d = (pts[neighbors] - pts[i]).astype(np.float64)
    scatter = d.T @ d
    if not (np.all(np.isfinite(scatter)) and np.all(np.isfinite(ev))):
        return
    if np.abs(scatter).max() > 1e30:  # float32 sums may overflow where float64 does not
        return
    ref = np.linalg.eigvalsh(scatter)
    scale = max(float(np.abs(ref).max()), 1e-30)
    assert np.all(np.diff(ev) >= 0)
    np.testing.assert_allclose(ev, ref, rtol=0, atol=1e-4 * scale + 1e-30)
    if scale > 1e-30:
        assert abs(np.linalg.norm(nm.astype(np.float64)) - 1.0) < 1e-3


@given(
    coords=small_clouds,
    inv_s=st.one_of(st.none(), scalars),
    radius=scalars,
    voxel=scalars,
    progress=st.sampled_from([None, "own", "cancelled", "other", 0]),
)
def test_features_with_any_arguments(coords, inv_s, radius, voxel, progress):
    pts = as_array(coords, np.float32)
    shaped = pts is not None and is_xyz(pts)
    inv = to_float32(inv_s if inv_s is not None else matching_inverse(voxel))
    h = features.compute_voxel_hash(pts, inv) if shaped and inv is not None else None
    record = {
        "own": features.Progress(),
        "cancelled": features.Progress(),
        "other": quorlane.Progress(),
        0: 0,
        None: None,
    }[progress]
    if progress == "cancelled":
        record.request_cancel()
    before = snapshot(coords)
    converted = all(x is not None for x in (pts, to_float32(radius), to_float32(voxel)))

    def call():
        return features.compute_pcd_features(radius, voxel, coords, h, record)

    if not converted or progress in ("other", 0):
        event("TypeError")
        with pytest.raises(TypeError):
            call()
    elif h is None:
        with pytest.raises(RuntimeError):
            call()
    else:
        event("features")
        ev, nm = call()
        for out in (ev, nm):
            assert type(out) is np.ndarray and out.dtype == np.float32
            assert out.shape == pts.shape and out.flags.c_contiguous
        if record is not None:
            assert (record.done(), record.total(), record.cancelled()) == (
                len(pts),
                len(pts),
                False,
            )
        r, v = to_float32(radius), to_float32(voxel)
        for i in range(len(pts)):
            neighbors = reference_neighbors(r, pts[i], v, pts, np.float32(inv), pts)
            check_feature_row(ev[i], nm[i], pts, neighbors, i)
    assert snapshot(coords) == before


@given(args=st.lists(ANY_VALUE, min_size=1, max_size=2))
def test_voxel_hash_takes_no_arguments(args):
    assert len(features.VoxelHash()) == 0
    with pytest.raises(TypeError):
        features.VoxelHash(*args)
