"""The subsampling module: the greedy minimum-distance mask, checked against a
brute-force NumPy reference of the rule."""

import numpy as np
import pytest

import subsampling

F32_MAX = float(np.finfo(np.float32).max)


def shifted_f32(coords):
    """The coordinates minus each column's minimum over the rows whose three
    coordinates are all finite (no shift without such a row), in float32."""
    c = np.asarray(coords, np.float32)
    finite = np.isfinite(c).all(axis=1)
    if not finite.any():
        return c
    return c - c[finite].min(axis=0)


def sq_dist_f32(p, q):
    """(dy^2 + dx^2) + dz^2 in float32, row-wise from p to the point q."""
    d = p - q
    return (d[:, 1] * d[:, 1] + d[:, 0] * d[:, 0]) + d[:, 2] * d[:, 2]


@np.errstate(all="ignore")
def ref_mask(coords, min_distance):
    """Greedy in input order: a point is kept unless an earlier kept point lies within
    min_distance (squared distances in float32 on the min-shifted coordinates; NaN
    never passes, overflow to infinity does when r * r overflows too)."""
    p = shifted_f32(coords)
    r = np.float32(min_distance)
    keep = np.ones(len(p), bool)
    mask = np.zeros(len(p), bool)
    for k in range(len(p)):
        if not keep[k]:
            continue
        mask[k] = True
        later = np.arange(k + 1, len(p))
        keep[later[r * r >= sq_dist_f32(p[k + 1 :], p[k])]] = False
    return mask


@pytest.fixture
def messy_cloud(rng):
    """Negative coordinates, clusters denser than the minimum distance, duplicates."""
    base = rng.normal(0.0, 1.5, (1200, 3)) - 4.0
    dense = rng.uniform(-0.3, 0.3, (300, 3)) + 1.0
    pts = np.vstack([base, dense, base[rng.choice(len(base), 100)]])
    return pts[rng.permutation(len(pts))].astype(np.float32)


def test_module_doc():
    assert subsampling.__doc__ == "Spatial subsampling utilities"


@pytest.mark.parametrize(
    "coords, min_distance, expected",
    [
        ([[0, 0, 0], [0.5, 0, 0], [1, 0, 0], [1.5, 0, 0]], 1.0, [1, 0, 0, 1]),
        ([[0, 0, 0], [0.8, 0, 0], [1.6, 0, 0]], 1.0, [1, 0, 1]),
        ([[0.8, 0, 0], [0, 0, 0], [1.6, 0, 0]], 1.0, [1, 0, 0]),  # the order matters
        ([[2, 2, 2], [2, 2, 2], [2, 2, 2.5], [2, 2, 2]], 0.1, [1, 0, 1, 0]),  # duplicates
        ([[1, 2, 3]], 5.0, [1]),
        ([[0, 0, 0], [np.nan, 0, 0], [0, 0, 0.1], [np.nan, 0, 0]], 1.0, [1, 1, 0, 1]),
        # A non-finite first row is not a column minimum: it used to make every
        # distance NaN, so every point was kept.
        ([[np.nan, 0, 0], [0, 0, 0], [0, 0, 0], [0.1, 0, 0]], 1.0, [1, 1, 0, 0]),
        ([[-np.inf, 0, 0], [0, 0, 0], [0, 0, 0.5], [2, 0, 0]], 1.0, [1, 1, 0, 1]),
        ([[0, 0, 0], [np.inf, 0, 0], [np.inf, 0, 0], [0.5, 0, 0]], 1.0, [1, 1, 1, 0]),
        # Far junk and float32-maximum sentinels among ordinary points: the far
        # rows are kept once each, their duplicates removed.
        ([[0, 0, 0], [0.5, 0, 0], [1e30, 0, 0]], 1.0, [1, 0, 1]),
        ([[0, 0, 0], [F32_MAX, 0, 0], [0.5, 0, 0], [F32_MAX, 0, 0]], 1.0, [1, 1, 0, 0]),
        ([[1, 2, 3], [1, 2, 3]], 1e-45, [1, 0]),
        # 1e-23 squared underflows to 0 = fl32(1e-30 ** 2): the rule removes it.
        ([[0, 0, 0], [1e-23, 0, 0], [1e-21, 0, 0]], 1e-30, [1, 0, 1]),
        # Beyond about 1.8e19 r * r is infinite: every later finite point is within
        # it, and so is an infinite one, unless an axis holds the same infinity.
        ([[0, 0, 0], [3e38, -3e38, 0], [np.inf, 0, 0], [np.nan, 0, 0]], 1e20, [1, 0, 0, 1]),
        ([[np.inf, 0, 0], [np.inf, 5, 0], [0, 0, 0], [0, -np.inf, 0]], 1e20, [1, 1, 0, 0]),
    ],
)
def test_worked_examples(coords, min_distance, expected):
    mask = subsampling.spatial_subsample_mask(np.array(coords, np.float32), min_distance)
    assert mask.dtype == np.bool_
    assert mask.tolist() == [bool(v) for v in expected]


@pytest.mark.parametrize("min_distance", [0.05, 0.3, 1.0, 2.5])
def test_matches_brute_force_greedy(messy_cloud, min_distance):
    mask = subsampling.spatial_subsample_mask(messy_cloud, min_distance)
    np.testing.assert_array_equal(mask, ref_mask(messy_cloud, min_distance))
    # The rule's invariants, on the same float32 distances.
    p = shifted_f32(messy_cloud)
    r2 = np.float32(min_distance) ** 2
    kept = np.nonzero(mask)[0]
    for i, k in enumerate(kept):
        assert not np.any(r2 >= sq_dist_f32(p[kept[i + 1 :]], p[k]))
    for j in np.nonzero(~mask)[0][:200]:
        earlier_kept = kept[kept < j]
        assert np.any(r2 >= sq_dist_f32(p[earlier_kept], p[j]))


def test_whole_number_translation_keeps_the_mask(rng):
    pts = rng.integers(-20, 20, (600, 3)).astype(np.float32)
    mask = subsampling.spatial_subsample_mask(pts, 3.0)
    moved = pts + np.array([1000, -37, 5], np.float32)
    np.testing.assert_array_equal(subsampling.spatial_subsample_mask(moved, 3.0), mask)


def test_empty_cloud():
    mask = subsampling.spatial_subsample_mask(np.zeros((0, 3)), 0.5)
    assert mask.dtype == np.bool_ and mask.shape == (0,)


@pytest.mark.parametrize("shape", [(5,), (5, 2), (5, 4), (0,)])
@pytest.mark.parametrize("min_distance", [1.0, 0.0])
def test_shape_is_checked_before_min_distance(shape, min_distance):
    with pytest.raises(RuntimeError, match=r"^coords must be a \(N,3\) float array$"):
        subsampling.spatial_subsample_mask(np.zeros(shape), min_distance)


@pytest.mark.parametrize("min_distance", [0.0, -1.0, float("nan"), 1e-50])
@pytest.mark.parametrize("n", [0, 3])
def test_min_distance_must_be_positive(min_distance, n):
    with pytest.raises(RuntimeError, match=r"^min_distance must be > 0$"):
        subsampling.spatial_subsample_mask(np.zeros((n, 3)), min_distance)


def test_infinite_min_distance_is_refused():
    with pytest.raises(RuntimeError, match=r"^min_distance must be finite$"):
        subsampling.spatial_subsample_mask(np.zeros((3, 3)), float("inf"))
    with pytest.raises(RuntimeError, match=r"^min_distance must be finite$"):
        subsampling.spatial_subsample_mask(np.zeros((3, 3)), 1e39)  # +inf as a float32


@pytest.mark.parametrize(
    "min_distance, extent", [(1e-20, 1000.0), (1e-40, 1.0), (1.0, 1e30), (1e-45, F32_MAX)]
)
def test_extent_past_the_cell_index_range_is_subsampled(min_distance, extent):
    """Cell indices of these coordinates would not fit in 64 bits; the far point is
    kept once and its duplicate removed, as the rule says."""
    pts = np.array([[0, 0, 0], [extent, 0, 0], [extent, 0, 0]], np.float32)
    mask = subsampling.spatial_subsample_mask(pts, min_distance)
    assert mask.tolist() == [True, True, False]


def far_junk(rng, value):
    """Ordinary points with a few rows at `value` on some axes, copies of them too."""
    pts = rng.uniform(0, 10, (400, 3)).astype(np.float32)
    pts[rng.choice(400, 12, replace=False), rng.integers(0, 3, 12)] = value
    return np.vstack([pts, pts[rng.choice(400, 100)]])


def near_duplicates(rng, extent, gap):
    """Points in [0, extent]^3 and copies of them moved by about `gap` on one axis."""
    pts = rng.uniform(0, extent, (300, 3)).astype(np.float32)
    moved = pts[:150].copy()
    moved[:, 0] += np.float32(gap) * rng.integers(0, 4, 150)
    return np.vstack([pts, moved])[rng.permutation(450)]


def spread_wide(rng):
    """Coordinates of every magnitude up to the float32 limit, both signs, in
    clusters so that some fall within an enormous distance of each other."""
    sign = rng.choice([-1.0, 1.0], (300, 3))
    pts = sign * 10.0 ** rng.uniform(-40, 38.5, (300, 3))
    return np.vstack([pts, pts[:80] * (1 + 1e-7)]).astype(np.float32)


def with_non_finite_rows(rng, pts):
    pts = pts.copy()
    rows = rng.choice(len(pts), 60, replace=False)
    pts[rows, rng.integers(0, 3, 60)] = rng.choice([np.nan, np.inf, -np.inf], 60)
    pts[rows[:10]] = [np.inf, -np.inf, np.nan]
    return pts


EDGE_CLOUDS = {
    "junk at 1e30": (lambda rng: far_junk(rng, 1e30), 0.5),
    "junk at -1e30 collapses the rest": (lambda rng: far_junk(rng, -1e30), 0.5),
    "junk at the float32 maximum": (lambda rng: far_junk(rng, F32_MAX), 0.5),
    "junk at 3e38 under r 1e-45": (lambda rng: far_junk(rng, 3e38), 1e-45),
    "junk and non-finite rows": (lambda rng: with_non_finite_rows(rng, far_junk(rng, 3e38)), 1.0),
    "near duplicates 1e-30 apart": (lambda rng: near_duplicates(rng, 1e-20, 1e-30), 1e-30),
    "r squared underflows to 0": (lambda rng: near_duplicates(rng, 1e-21, 1e-23), 1e-25),
    "r squared subnormal": (lambda rng: near_duplicates(rng, 1e-19, 3e-21), 1e-21),
    "r 1e-20 over 1000": (lambda rng: near_duplicates(rng, 1000, 1e-20), 1e-20),
    "r 1e-20 across the far threshold": (lambda rng: near_duplicates(rng, 0.1, 1e-20), 1e-20),
    "r 1e19 spread wide": (spread_wide, 1e19),
    "r 1e20 spread wide": (spread_wide, 1e20),
    "r 1e20 with non-finite rows": (lambda rng: with_non_finite_rows(rng, spread_wide(rng)), 1e20),
    "r 1.0 with non-finite rows": (lambda rng: with_non_finite_rows(rng, spread_wide(rng)), 1.0),
}


@pytest.mark.parametrize("name", EDGE_CLOUDS)
def test_edge_clouds_match_brute_force(rng, name):
    make, min_distance = EDGE_CLOUDS[name]
    with np.errstate(all="ignore"):
        pts = make(rng)
    mask = subsampling.spatial_subsample_mask(pts, min_distance)
    np.testing.assert_array_equal(mask, ref_mask(pts, min_distance))


def test_tiny_min_distance_within_range_removes_only_duplicates(rng):
    pts = rng.uniform(0, 100, (400, 3)).astype(np.float32)
    pts = np.vstack([pts, pts[:50]])
    mask = subsampling.spatial_subsample_mask(pts, 1e-12)
    assert mask.tolist() == [True] * 400 + [False] * 50


@pytest.mark.parametrize("bad_first", [False, True], ids=["finite_first", "nan_first"])
def test_many_nan_rows_are_kept_and_remove_nothing(rng, bad_first):
    pts = rng.uniform(0, 1, (60000, 3)).astype(np.float32)
    bad, good = (
        (slice(0, None, 2), slice(1, None, 2))
        if bad_first
        else (slice(1, None, 2), slice(0, None, 2))
    )
    pts[bad] = np.nan
    mask = subsampling.spatial_subsample_mask(pts, 0.05)
    assert mask[bad].all()
    np.testing.assert_array_equal(mask[good], subsampling.spatial_subsample_mask(pts[good], 0.05))


@pytest.mark.parametrize("where", ["start", "middle", "end"])
@pytest.mark.parametrize("row", [(np.nan, -1e30, 0), (np.inf, 0, -3e38), (-1e30, 5, -np.inf)])
def test_partly_finite_row_changes_no_other_point(where, row):
    """A row with one non-finite coordinate never takes part in a distance, so
    its finite coordinates must not shift the others: a y of -1e30 taken as the
    column's minimum used to leave the cube near 1000 without the float32
    precision its distances need, and 2,186 of its masks changed."""
    cube = (np.random.default_rng(0).random((5000, 3)) * 5 + 1000).astype(np.float32)
    at = {"start": 0, "middle": 2500, "end": 5000}[where]
    with_row = np.insert(cube, at, np.array(row, np.float32), axis=0)
    mask = subsampling.spatial_subsample_mask(with_row, 0.05)
    assert mask[at]
    np.testing.assert_array_equal(
        np.delete(mask, at), subsampling.spatial_subsample_mask(cube, 0.05)
    )
    np.testing.assert_array_equal(mask, ref_mask(with_row, 0.05))


def test_conversions_and_keywords(messy_cloud):
    expected = subsampling.spatial_subsample_mask(messy_cloud, 1.0)
    as_int = subsampling.spatial_subsample_mask(messy_cloud, 1)
    as_f64 = subsampling.spatial_subsample_mask(messy_cloud.astype(np.float64), 1.0)
    by_kw = subsampling.spatial_subsample_mask(min_distance=1.0, coords=messy_cloud)
    by_kw2 = subsampling.spatial_subsample_mask(coords=messy_cloud, min_distance=1.0)
    for mask in (as_int, as_f64, by_kw, by_kw2):
        np.testing.assert_array_equal(mask, expected)
    ints = subsampling.spatial_subsample_mask(np.arange(30).reshape(10, 3), 2)
    assert ints.dtype == np.bool_ and ints.shape == (10,)
    with pytest.raises(TypeError):
        subsampling.spatial_subsample_mask(messy_cloud, "1.0")
    with pytest.raises(TypeError):
        subsampling.spatial_subsample_mask(messy_cloud, None)


def test_input_is_not_written(messy_cloud):
    before = messy_cloud.copy()
    subsampling.spatial_subsample_mask(messy_cloud, 0.5)
    np.testing.assert_array_equal(messy_cloud, before)
