"""Hostile input to quorlane: segment_planar_regions, estimate_parameters and
SeededGrower with any arrays, any normals, any modes, any parameter dicts and
any progress objects. Every call either returns a well-formed result or raises
exactly the documented error, in the documented order of the checks; the
caller's arrays and dicts are never changed."""

import json
import math

import numpy as np
import pytest
from hostile_support import (
    ANY_VALUE,
    U32,
    U64,
    CastRefusal,
    as_array,
    cast_message,
    clouds_with_normals,
    dict_arguments,
    hostile_arrays,
    is_xyz,
    last_line,
    mostly,
    normals_refusal,
    param_dicts,
    raises_documented,
    read_table,
    run_bounded,
    shape_message,
    snapshot,
    to_int,
    to_text,
)
from hypothesis import event, example, given
from hypothesis import strategies as st
from test_quorlane_segment import INFO_KEYS

import brindel
import quorlane

PARAMS = [
    ("epsilon", "float", 0.03),
    ("refit_multiplier", "float", 2.0),
    ("epsilon_multiplier", "float", 3.0),
    ("epsilon_multiplier_average", "float", 1.5),
    ("search_radius_approx", "float", 0.0),
    ("tau", "u64", 80),
    ("first_refit", "u64", 4),
    ("alpha_deg", "float", 27.0),
    ("confidence", "float", 0.99),
    ("max_dist_from_cent", "float", 50.0),
    ("oriented_normals", "bool", False),
    ("verbose", "bool", False),
    ("perform_cca", "bool", True),
    ("enable_seed_gating", "bool", True),
    ("seed_min_neighbors", "u64", 10),
    ("seed_planarity_min", "float", 0.2),
    ("seed_scattering_max", "float", 0.35),
    ("failrate_window", "u64", 64),
    ("failrate_threshold", "float", 0.9),
]
FLAGS = [
    ("local_reassign_enabled", "bool", True),
    ("global_reassign_enabled", "bool", True),
    ("refine_unassigned", "bool", True),
]
CHUNKING = [
    ("enabled", "bool", True),
    ("mode", "text", b"auto"),
    ("target_points_per_chunk", "u64", 250000),
    ("chunk_x", "u64", 1),
    ("chunk_y", "u64", 1),
    ("chunk_z", "u64", 1),
    ("overlap_factor", "float", 3.0),
]
MERGE = [("enabled", "bool", True), ("angle_deg", "float", 5.0), ("distance_factor", "float", 3.0)]

GRID_ERROR = "chunking grid too fine for its halo"

MAX_ROWS = 70
clouds = hostile_arrays(max_rows=MAX_ROWS)
modes = mostly(
    st.sampled_from(
        [
            "compute",
            "compute",
            "use_provided",
            "use_existing",
            b"compute",
            bytearray(b"use_provided"),
        ]
    ),
    st.one_of(st.sampled_from(["Compute", "", "\ud800"]), ANY_VALUE),
)
# A small `tau` (and a wide `epsilon`) lets regions form on clouds of a few
# dozen points.
param_values = param_dicts(PARAMS + FLAGS, always=("tau", "epsilon"))
chunking_values = param_dicts(
    CHUNKING,
    {
        "mode": st.sampled_from(["explicit", b"explicit", "auto", "EXPLICIT", 5, "\ud800"]),
        "chunk_x": st.one_of(st.integers(0, 40), st.sampled_from([2**40, 2**64 - 1, -1, 2.0])),
    },
)
merge_values = param_dicts(MERGE)
progress_kinds = mostly(
    st.sampled_from([None, "fresh", "cancelled"]), st.sampled_from(["brindel", 0]), one_in=16
)


def make_progress(kind):
    if kind in ("fresh", "cancelled"):
        p = quorlane.Progress()
        if kind == "cancelled":
            p.request_cancel()
        return p
    return {None: None, "brindel": brindel.Progress(), 0: 0}[kind]


def segment_outcome(coords, normals, normal_mode, params, chunking, merge, progress):
    """What segment_planar_regions must do: ("type", None), (exception type,
    exact message or cast error prefix), or ("result", facts)."""
    pts = as_array(coords, np.float32)
    dicts_ok = all(isinstance(d, dict) for d in (params, chunking, merge))
    progress_ok = progress is None or isinstance(progress, quorlane.Progress)
    if pts is None or to_text(normal_mode) is None or not dicts_ok or not progress_ok:
        return TypeError, None
    if not is_xyz(pts):
        return RuntimeError, shape_message("coords")
    try:
        p = read_table(params, PARAMS)
        c = read_table(chunking, CHUNKING)
        read_table(merge, MERGE)
        flags = read_table(params, FLAGS[:1])
        global_key = FLAGS[1] if "global_reassign_enabled" in params else FLAGS[2]
        flags.update(read_table(params, [global_key]))
    except CastRefusal as refusal:
        return RuntimeError, cast_message(refusal.value)
    if refused := normals_refusal(normal_mode, normals, len(pts)):
        return refused
    explicit = c["enabled"] and c["mode"] == b"explicit"
    return "result", {
        "n": len(pts),
        "global": flags[global_key[0]],
        "explicit": explicit,
        "tau": max(p["tau"], 3),
        "copies_bound": explicit_grid_copies_bound(pts, c, p["epsilon"]) if explicit else 0,
    }


@np.errstate(all="ignore")
def explicit_grid_copies_bound(pts, chunking, epsilon):
    """An upper bound on the chunk memberships of an explicit grid: per axis,
    the halo spans at most (rounding included) 6 * halo / cell + 3 cells, and
    never more than the axis has."""
    f32 = np.float32
    eps = f32(epsilon) if f32(epsilon) > f32(1e-6) else f32(1e-6)
    overlap = f32(chunking["overlap_factor"])
    halo = eps * (overlap if overlap > f32(2.5) else f32(2.5))
    copies = len(pts)
    for a, key in enumerate(("chunk_x", "chunk_y", "chunk_z")):
        count = min(max(chunking[key], 1), 2**62)
        column = pts[:, a][~np.isnan(pts[:, a])]
        if column.size == 0:
            continue  # every index of this axis is 0
        extent = (column.max() + f32(0.001)) - (column.min() - f32(0.001))
        cell = extent / f32(count)
        reach = np.float64(6.0) * halo / np.float64(cell) + 3.0  # a zero cell: inf
        copies *= count if not math.isfinite(reach) or reach < 0 else min(count, int(reach))
    return copies


# Grids that copy the points into more chunks than this are left out: they are
# valid calls, but may take seconds and gigabytes (the guard against chunks
# that could never be held has tests of its own).
MAX_TESTED_COPIES = 10**6


def check_segmentation(result, facts, progress):
    labels, info = result
    n = facts["n"]
    assert type(labels) is np.ndarray and labels.dtype == np.int32
    assert labels.shape == (n,) and labels.flags.c_contiguous and labels.flags.owndata
    assert list(info) == INFO_KEYS
    assert all(type(info[k]) is int for k in INFO_KEYS[:5])
    assert type(info["elapsed_seconds"]) is float and type(info["cancelled"]) is bool
    assert info["num_points"] == n and info["num_chunks"] >= 1
    assert info["num_regions_post_merge"] <= info["num_regions_pre_merge"]
    assert labels.min(initial=-1) >= -1
    assert info["num_unassigned"] == int(np.count_nonzero(labels < 0))
    if facts["global"]:
        # Compact region ids, then at most one fresh label per leftover point.
        assert info["num_unassigned"] == 0
        assert labels.max(initial=-1) < info["num_regions_post_merge"] + n
    else:
        assert labels.max(initial=-1) < info["num_regions_post_merge"]
    if progress is None:
        assert info["cancelled"] is False
    else:
        # The call's reset cleared any earlier cancel request.
        assert info["cancelled"] is False and progress.cancelled() is False
        assert progress.total() == info["num_chunks"] + 4 == progress.done()
        rows = progress.chunk_statuses()
        assert [r["chunk"] for r in rows] == list(range(info["num_chunks"]))
        assert all(r["phase"] == 2 for r in rows)


@given(
    cloud=clouds_with_normals(MAX_ROWS),
    normal_mode=modes,
    params=dict_arguments(param_values),
    chunking=dict_arguments(chunking_values),
    merge=dict_arguments(merge_values),
    progress_kind=progress_kinds,
)
@example(
    cloud=(np.zeros((0, 3)), None),
    normal_mode="compute",
    params={},
    chunking={},
    merge={},
    progress_kind="fresh",
)
def test_segment_planar_regions_with_any_arguments(
    cloud, normal_mode, params, chunking, merge, progress_kind
):
    coords, normals = cloud
    progress = make_progress(progress_kind)
    arguments = (coords, normals, params, chunking, merge)
    before = [snapshot(a) for a in arguments]
    kind, expected = segment_outcome(
        coords, normals, normal_mode, params, chunking, merge, progress
    )

    def call():
        return quorlane.segment_planar_regions(
            coords,
            normals,
            normal_mode=normal_mode,
            params=params,
            chunking=chunking,
            merge=merge,
            progress=progress,
        )

    if kind == "result" and expected["copies_bound"] > MAX_TESTED_COPIES:
        event("grid too costly to run here")
    elif kind == "result":
        try:
            result = call()
        except RuntimeError as error:
            # Only a grid whose chunks could not be held is refused (explicit
            # grids only: an automatic grid has at most about N cells).
            assert expected["explicit"] and str(error).startswith(GRID_ERROR)
            event("grid refused")
        else:
            event("segmented")
            check_segmentation(result, expected, progress)
    else:
        event(f"{kind.__name__}: {(expected or '')[:40]}")
        raises_documented(call, kind, expected)
    assert [snapshot(a) for a in arguments] == before


@given(
    coords=clouds,
    sample_size=mostly(
        st.one_of(st.integers(0, 300), st.just(2**64 - 1)),
        st.one_of(st.sampled_from([2**64, -1, 5.0]), ANY_VALUE),
    ),
    seed=mostly(st.integers(0, 2**32 - 1), st.one_of(st.sampled_from([2**32, -1]), ANY_VALUE)),
)
@example(coords=np.full((20, 3), np.nan), sample_size=0, seed=0)
def test_estimate_parameters_with_any_arguments(coords, sample_size, seed):
    before = snapshot(coords)
    pts = as_array(coords, np.float32)
    size = to_int(sample_size, *U64)
    seed_value = to_int(seed, *U32)

    def call():
        return quorlane.estimate_parameters(coords, sample_size=sample_size, seed=seed)

    if pts is None or size is None or seed_value is None:
        event("TypeError")
        with pytest.raises(TypeError):
            call()
    elif not is_xyz(pts):
        event("wrong shape")
        raises_documented(call, RuntimeError, shape_message("coords"))
    else:
        event("estimated")
        result = call()
        epsilon, tau, alpha, info = result
        assert (type(epsilon), type(tau), type(alpha), type(info)) == (float, int, float, dict)
        if len(pts) == 0:
            assert result == (
                pytest.approx(0.03),
                80,
                pytest.approx(29.0),
                {"sample_size_used": 0, "tau0": 0, "base_spacing": 0.0, "estimate_seconds": 0.0},
            )
        else:
            assert list(info) == [
                "sample_size_used",
                "tau0",
                "base_spacing",
                "estimate_seconds",
                "seed",
            ]
            assert info["sample_size_used"] == max(1, min(len(pts), size))
            assert info["seed"] == seed_value
            assert epsilon >= 1e-4 - 1e-12  # the floor (a NaN median included)
            assert info["tau0"] >= 3.0 and tau == math.floor(info["tau0"] + 0.5)
            assert not info["base_spacing"] <= 0.0
            assert 0.0 <= alpha <= 180.0
            again = call()
            assert again[:3] == result[:3]  # a seed gives the same estimate
            assert again[3]["tau0"] == info["tau0"]
    assert snapshot(coords) == before


def grower_outcome(coords, normals, normal_mode, params):
    pts = as_array(coords, np.float32)
    if pts is None or to_text(normal_mode) is None or not isinstance(params, dict):
        return TypeError, None
    if not is_xyz(pts):
        return RuntimeError, shape_message("coords")
    try:
        tau = read_table(params, PARAMS)["tau"]
    except CastRefusal as refusal:
        return RuntimeError, cast_message(refusal.value)
    return normals_refusal(normal_mode, normals, len(pts)) or (
        "grower",
        {"n": len(pts), "tau": max(tau, 3)},
    )


@given(
    cloud=clouds_with_normals(MAX_ROWS),
    normal_mode=modes,
    params=dict_arguments(param_values),
    seeds=st.lists(st.one_of(st.integers(0, MAX_ROWS), ANY_VALUE), min_size=1, max_size=4),
)
def test_seeded_grower_with_any_arguments(cloud, normal_mode, params, seeds):
    coords, normals = cloud
    before = [snapshot(a) for a in (coords, normals, params)]
    kind, expected = grower_outcome(coords, normals, normal_mode, params)

    def construct():
        return quorlane.SeededGrower(coords, normals, normal_mode=normal_mode, params=params)

    if kind != "grower":
        event(f"{kind.__name__}: {(expected or '')[:40]}")
        raises_documented(construct, kind, expected)
        assert [snapshot(a) for a in (coords, normals, params)] == before
        return
    grower = construct()
    n = expected["n"]
    for seed in seeds:
        index = to_int(seed, *U64)
        if index is None:
            with pytest.raises(TypeError):
                grower.grow(seed)
            continue
        if index >= n:
            with pytest.raises(RuntimeError, match="^seed_index out of range$"):
                grower.grow(seed)
            continue
        indices, info = grower.grow(seed)
        event("grown" if len(indices) else "empty region")
        assert type(indices) is np.ndarray and indices.dtype == np.int32 and indices.ndim == 1
        assert list(info) == ["seed_index", "num_points", "accepted"]
        assert info == {
            "seed_index": index,
            "num_points": len(indices),
            "accepted": len(indices) > 0,
        }
        if len(indices):
            assert np.all(np.diff(indices) > 0) and 0 <= indices[0] and indices[-1] < n
            assert index in indices and len(indices) >= expected["tau"]
        again, _ = grower.grow(seed)
        np.testing.assert_array_equal(again, indices)
    assert [snapshot(a) for a in (coords, normals, params)] == before


def test_dict_containment_errors_propagate():
    """A dict subclass whose containment test fails: its own error, unchanged."""

    class Hostile(dict):
        def __contains__(self, key):
            if key == "tau":
                raise KeyError("no containment for you")
            return super().__contains__(key)

    with pytest.raises(KeyError, match="no containment for you"):
        quorlane.segment_planar_regions(np.zeros((3, 3)), params=Hostile(epsilon=0.1))
    with pytest.raises(KeyError, match="no containment for you"):
        quorlane.SeededGrower(np.zeros((3, 3)), params=Hostile())


ENDLESS_FAILURES = """
import json, numpy as np, quorlane
nan = float("nan")
points = np.random.default_rng(1).uniform(0, 1, (40, 3))
progress = quorlane.Progress()
# No region can reach tau, and without the gate every failed seed goes back
# to the pool: only the rolling fail rate can end the attempts.
params = {{"tau": 1000, "enable_seed_gating": False, "global_reassign_enabled": False, **{params}}}
labels, info = quorlane.segment_planar_regions(points, params=params, progress=progress)
print(json.dumps(progress.chunk_statuses()[0]))
"""


@pytest.mark.parametrize(
    "params, least, most",
    [
        ({}, 64, 64),  # the documented stop: 64 failures fill the window
        ({"failrate_window": 1000}, 1000, 1000),
        ({"failrate_window": 2**63}, 65536, 65536 + 2000),
        ({"failrate_window": 2**64 - 1, "failrate_threshold": 0.5}, 65536, 65536 + 2000),
        ({"failrate_threshold": math.nan}, 40, 2000),
        (
            {
                "failrate_threshold": math.nan,
                "enable_seed_gating": True,
                "epsilon": 10.0,
                "seed_min_neighbors": 3,
                "seed_planarity_min": 0.0,
            },
            40,
            2000,
        ),
    ],
)
def test_attempts_end_when_no_attempt_can_change_anything(params, least, most):
    """Regression: a NaN threshold, or a window too large to fill, used to loop
    for ever (with the window's storage growing) once every free point had
    failed. A window the failures can fill still stops exactly when it is full."""
    row = json.loads(last_line(run_bounded(ENDLESS_FAILURES.format(params=params))))
    assert row["regions"] == 0 and row["phase"] == 2
    assert row["remaining"] in (39, 40)  # the gated run may drop a seed
    assert least <= row["attempts"] <= most
    assert row["fail_rate"] == 1.0
