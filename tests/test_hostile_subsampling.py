"""Hostile input to subsampling.spatial_subsample_mask: any array, any
min_distance. Every call returns the greedy mask of the brute-force rule, or
raises the documented error; the caller's array is never changed."""

import math

import numpy as np
from hostile_support import (
    ANY_VALUE,
    as_array,
    hostile_arrays,
    is_xyz,
    raises_documented,
    shape_message,
    snapshot,
    to_float32,
)
from hypothesis import event, example, given
from hypothesis import strategies as st
from test_subsampling import ref_mask

import subsampling

min_distances = st.one_of(
    st.floats(1e-3, 10.0),
    st.floats(),
    st.sampled_from([0.5, 1.0, 1e-3, 1e-25, 1e-30, 1e-45, 1e-50, 1.8e19, 1e20, 3.5e38]),
    ANY_VALUE,
)


def expected_error(r):
    """The documented refusal for this distance, or None."""
    if not r > 0:
        return "min_distance must be > 0"
    if math.isinf(r):
        return "min_distance must be finite"
    return None


@given(coords=hostile_arrays(max_rows=150), min_distance=min_distances)
@example(coords=np.zeros((4, 3)), min_distance=1e-45)
@example(coords=np.array([[0, 0, 0], [3e38, 0, 0], [3e38, 0, 0]]), min_distance=1e-3)
@example(coords=np.array([[0, 0, 0], [np.inf, 0, 0], [1e30, -1e30, 0]]), min_distance=1e20)
@example(
    coords=np.array([[np.nan, -1e30, 0], [1000, 1000, 1000], [1000, 1000.0001, 1000]], np.float32),
    min_distance=1e-5,
)
def test_any_array_and_distance(coords, min_distance):
    before = snapshot(coords)
    pts = as_array(coords, np.float32)
    r = to_float32(min_distance)

    def call():
        return subsampling.spatial_subsample_mask(coords, min_distance)

    if pts is None or r is None:
        event("not converted")
        raises_documented(call, TypeError, None)
    elif not is_xyz(pts):
        event("wrong shape")
        raises_documented(call, RuntimeError, shape_message("coords"))
    elif (message := expected_error(r)) is not None:
        event(message)
        raises_documented(call, RuntimeError, message)
    else:
        event("mask")
        mask = call()
        assert type(mask) is np.ndarray and mask.dtype == np.bool_
        assert mask.shape == (len(pts),)
        np.testing.assert_array_equal(mask, ref_mask(pts, r))
    assert snapshot(coords) == before
