"""Hostile input to ostravin.merge_planar_regions: any points, any label
arrays (of any dtype and shape), any parameter dicts and progress objects.
Every call returns a compact relabelling that only unites input regions, or
raises exactly the documented error in the documented order; the caller's
arrays never change."""

import numpy as np
from hostile_support import (
    CastRefusal,
    as_array,
    cast_message,
    dict_arguments,
    hostile_arrays,
    is_xyz,
    mostly,
    param_dicts,
    raises_documented,
    read_table,
    shape_message,
    snapshot,
)
from hypothesis import event, given
from hypothesis import strategies as st
from test_ostravin import INFO_KEYS

import features
import ostravin

PARAMS = [
    ("neighbor_radius", "float", 0.05),
    ("min_contact_points", "i32", 5),
    ("planarity_threshold", "float", 0.6),
    ("normal_angle_deg", "float", 10.0),
    ("plane_distance_threshold", "float", 0.03),
    ("min_region_size", "i32", 20),
]
MAX_ROWS = 80
LABEL_DTYPES = [
    np.int8,
    np.int16,
    np.int32,
    np.int64,
    np.uint32,
    np.uint64,
    np.float32,
    np.float64,
    np.bool_,
    object,
    "U12",
]


class ProgressChild(ostravin.Progress):
    """A Python subclass, accepted like the class itself."""


@st.composite
def clouds_with_labels(draw):
    """Points and labels: mostly one small label per point (negative ones
    included), else labels of any dtype, shape, length or extreme value."""
    coords = draw(hostile_arrays(MAX_ROWS))
    pts = as_array(coords, np.float32)
    n = len(pts) if pts is not None and pts.ndim == 2 else draw(st.integers(0, 5))
    fitting = st.lists(st.integers(-3, 6), min_size=n, max_size=n).map(np.array)
    extreme = st.lists(
        st.sampled_from([-(2**31), 2**31 - 1, -1, 0, 2**40, -7]), min_size=n, max_size=n
    ).map(lambda v: np.array(v, dtype=np.int64))
    labels = draw(
        st.one_of(
            fitting,
            fitting,
            fitting.map(lambda a: a.reshape(-1, 1)),
            st.tuples(fitting, st.sampled_from(LABEL_DTYPES)).map(lambda t: t[0].astype(t[1])),
            extreme,
            hostile_arrays(MAX_ROWS, dtypes=LABEL_DTYPES),
        )
    )
    return coords, labels


def outcome(coords, labels, params, progress):
    pts = as_array(coords, np.float32)
    lab = as_array(labels, np.int32)
    if pts is None or lab is None or not isinstance(params, dict):
        return TypeError, None
    if not is_xyz(pts):
        return RuntimeError, shape_message("coords")
    if not (lab.ndim == 1 or (lab.ndim == 2 and lab.shape[1] == 1)):
        return RuntimeError, "labels must be a (N,) or (N,1) int array"
    if lab.shape[0] != pts.shape[0]:
        return RuntimeError, "labels length must match coords row count"
    try:
        read_table(params, PARAMS)
    except CastRefusal as refusal:
        return RuntimeError, cast_message(refusal.value)
    if progress is not None and not isinstance(progress, ostravin.Progress):
        return RuntimeError, cast_message(progress)
    return "result", lab.reshape(-1)


def check_merge(result, labels_in, progress):
    out, info = result
    n = len(labels_in)
    assert type(out) is np.ndarray and out.dtype == np.int32 and out.shape == (n,)
    assert list(info) == INFO_KEYS
    assert info["num_points"] == n and info["cancelled"] is False
    regions_in = np.unique(labels_in[labels_in >= 0])
    assert info["num_input_regions"] == len(regions_in)
    assert 0 <= info["num_planar_regions"] <= len(regions_in)
    # Negative input labels give -1; every input region maps to one output
    # label; output labels are numbered 0, 1, 2, ... by first appearance.
    np.testing.assert_array_equal(out < 0, labels_in < 0)
    assert np.all(out[out < 0] == -1)
    for region in regions_in:
        assert np.unique(out[labels_in == region]).size == 1
    first_seen = list(dict.fromkeys(out[out >= 0].tolist()))
    assert first_seen == list(range(len(first_seen)))
    assert info["num_output_regions"] == len(first_seen) <= len(regions_in)
    merges = len(regions_in) - len(first_seen)
    assert info["num_merge_candidates"] >= merges and info["num_adjacency_pairs"] >= 0
    if progress is not None:
        assert (progress.done(), progress.total(), progress.stage()) == (4, 4, "Done")


@given(
    cloud=clouds_with_labels(),
    params=dict_arguments(param_dicts(PARAMS)),
    progress_kind=mostly(
        st.sampled_from([None, "fresh", "cancelled", "child"]),
        st.sampled_from(["features", 42, "text"]),
        one_in=10,
    ),
)
def test_merge_with_any_arguments(cloud, params, progress_kind):
    coords, labels = cloud
    progress = {
        "fresh": ostravin.Progress(),
        "cancelled": ostravin.Progress(),
        "child": ProgressChild(),
        "features": features.Progress(),
    }.get(progress_kind, progress_kind)
    if progress_kind == "cancelled":
        progress.request_cancel()  # the call's reset withdraws it
    arguments = (coords, labels, params)
    before = [snapshot(a) for a in arguments]
    kind, expected = outcome(coords, labels, params, progress)

    def call():
        return ostravin.merge_planar_regions(coords, labels, params, progress)

    if kind == "result":
        event("merged")
        check_merge(call(), expected, progress)
    else:
        event(f"{kind.__name__}: {(expected or '')[:40]}")
        raises_documented(call, kind, expected)
    assert [snapshot(a) for a in arguments] == before
