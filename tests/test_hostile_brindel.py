"""Hostile input to brindel.segment_planes: any arrays, normals, modes,
parameter dicts and progress objects. Every call returns well-formed labels
and plane records (the same ones again for the same seed) or raises exactly the
documented error, in the documented order; the caller's objects never change."""

import math

import numpy as np
from hostile_support import (
    ANY_VALUE,
    REFUSED_VALUES,
    CastRefusal,
    as_array,
    cast_message,
    clouds_with_normals,
    dict_arguments,
    is_xyz,
    mostly,
    normals_refusal,
    param_dicts,
    raises_documented,
    read_table,
    shape_message,
    snapshot,
    to_text,
)
from hypothesis import event, given
from hypothesis import strategies as st

import brindel
import ostravin

PARAMS = [
    ("epsilon", "float", 0.03),
    ("min_points", "u64", 100),
    ("normal_threshold_deg", "float", 25.0),
    ("cluster_epsilon", "float", -1.0),
    ("probability", "float", 0.01),
    ("max_iterations_per_plane", "u64", 5000),
    ("seed", "u32", 0),
]
INFO_KEYS = ["num_points", "num_planes", "num_unassigned", "elapsed_seconds", "cancelled", "planes"]
MAX_ROWS = 80

# Every plane search may run up to max_iterations_per_plane samples (each a
# scan of the cloud), so the property keeps that count small; the largest
# counts are exercised with a cancel in the size tests.
param_values = param_dicts(
    PARAMS,
    overrides={
        "max_iterations_per_plane": mostly(st.integers(0, 1500), REFUSED_VALUES["u64"]),
        "min_points": mostly(
            st.one_of(st.integers(0, 40), st.just(2**64 - 1)), REFUSED_VALUES["u64"]
        ),
    },
    always=("min_points", "max_iterations_per_plane"),
)
modes = mostly(
    st.sampled_from(["compute", "compute", "use_provided", "use_existing", b"compute"]),
    st.one_of(st.sampled_from(["COMPUTE", "", "\ud800"]), ANY_VALUE),
)


def outcome(coords, normals, normal_mode, params, progress):
    """(exception type, message or None) or ("result", facts); and whether the
    progress object has been reset by the time the call fails."""
    pts = as_array(coords, np.float32)
    if (
        pts is None
        or to_text(normal_mode) is None
        or not isinstance(params, dict)
        or not (progress is None or isinstance(progress, brindel.Progress))
    ):
        return (TypeError, None), False
    if not is_xyz(pts):
        return (RuntimeError, shape_message("coords")), False
    try:
        p = read_table(params, PARAMS)
    except CastRefusal as refusal:
        return (RuntimeError, cast_message(refusal.value)), False
    refused = normals_refusal(normal_mode, normals, len(pts))
    return refused or ("result", {"n": len(pts), "min_points": max(p["min_points"], 3)}), True


def check_planes(result, facts, progress):
    labels, info = result
    n = facts["n"]
    assert type(labels) is np.ndarray and labels.dtype == np.int32 and labels.shape == (n,)
    assert list(info) == INFO_KEYS
    planes = info["planes"]
    assert info["num_points"] == n and info["num_planes"] == len(planes)
    assert info["num_unassigned"] == int(np.count_nonzero(labels < 0))
    assert info["cancelled"] is False
    assert np.all((labels >= -1) & (labels < len(planes)))
    for k, plane in enumerate(planes):
        assert list(plane) == ["centroid", "normal", "d", "size"]
        assert plane["size"] == int(np.count_nonzero(labels == k)) >= facts["min_points"]
        c = np.array(plane["centroid"], np.float32)
        m = np.array(plane["normal"], np.float32)
        assert len(plane["centroid"]) == len(plane["normal"]) == 3
        with np.errstate(all="ignore"):
            d = -((m[0] * c[0] + m[1] * c[1]) + m[2] * c[2])
        assert np.float32(plane["d"]) == d or (math.isnan(plane["d"]) and np.isnan(d))
        if np.all(np.isfinite(m)):
            assert abs(float(np.linalg.norm(m.astype(np.float64))) - 1.0) < 1e-3
    if progress is not None:
        assert (progress.done(), progress.total()) == (n, n)
        assert progress.stage() == "Done" and progress.planes_found() == len(planes)
        assert progress.cancelled() is False


@given(
    cloud=clouds_with_normals(MAX_ROWS),
    normal_mode=modes,
    params=dict_arguments(param_values),
    progress_kind=mostly(
        st.sampled_from([None, "fresh", "cancelled"]), st.sampled_from(["ostravin", 3]), one_in=16
    ),
)
def test_segment_planes_with_any_arguments(cloud, normal_mode, params, progress_kind):
    coords, normals = cloud
    progress = {None: None, "ostravin": ostravin.Progress(), 3: 3}.get(progress_kind)
    if progress_kind in ("fresh", "cancelled"):
        progress = brindel.Progress()
        if progress_kind == "cancelled":
            progress.request_cancel()
    arguments = (coords, normals, params)
    before = [snapshot(a) for a in arguments]
    (kind, expected), reset_first = outcome(coords, normals, normal_mode, params, progress)

    def call():
        return brindel.segment_planes(
            coords, normals, normal_mode=normal_mode, params=params, progress=progress
        )

    if kind == "result":
        event("planes" if expected["n"] else "no points")
        result = call()
        check_planes(result, expected, progress)
        again = call()  # the seed fixes the samples: the same planes again
        np.testing.assert_array_equal(again[0], result[0])
        assert repr(again[1]["planes"]) == repr(result[1]["planes"])
    else:
        event(f"{kind.__name__}: {(expected or '')[:40]}")
        untouched = progress is not None and isinstance(progress, brindel.Progress)
        state = (progress.done(), progress.total(), progress.stage()) if untouched else None
        raises_documented(call, kind, expected)
        if untouched:
            after = (progress.done(), progress.total(), progress.stage())
            # Reset to the point count once the parameters are read, not before.
            if reset_first:
                assert after == (0, len(as_array(coords, np.float32)), "Idle")
            else:
                assert after == state
    assert [snapshot(a) for a in arguments] == before
