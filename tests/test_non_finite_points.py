"""A point with a NaN or infinite coordinate is never anyone's neighbour, and it
must not hide the ordinary points from the neighbour searches either: one such
row used to split a single plane into several regions or planes, stop merges
and double the estimated epsilon, depending only on where the row stood."""

import numpy as np
import pytest
from conftest import plane_patch

import brindel
import ostravin
import quorlane

nan, inf = float("nan"), float("inf")
BAD_ROWS = {"nan": [nan, nan, nan], "nan_x": [nan, 0.5, 0.0], "inf": [inf, 0.5, 0.0]}


@pytest.fixture(scope="module")
def plane():
    """One flat patch, about 1150 points at 0.03 spacing."""
    return plane_patch(np.random.default_rng(1), (0, 0, 0), (1, 0, 0), (0, 1, 0), 1, 1, 0.03, 0.002)


def with_bad_row(pts, row, at):
    return np.insert(pts, at, BAD_ROWS[row], axis=0).astype(np.float32), at


@pytest.fixture(params=[(row, at) for row in BAD_ROWS for at in (0, 600)], ids=str)
def polluted(request, plane):
    row, at = request.param
    return with_bad_row(plane, row, at)


def finite(values, at):
    return np.delete(values, at, axis=0)


def test_segment_planar_regions_keeps_the_plane_whole(polluted, capfd):
    pts, at = polluted
    labels, info = quorlane.segment_planar_regions(pts)
    capfd.readouterr()
    rest = finite(labels, at)
    assert info["num_regions_post_merge"] == 1 and np.all(rest == 0)


def test_seeded_grower_reaches_the_whole_plane(polluted):
    pts, at = polluted
    grower = quorlane.SeededGrower(pts)
    indices, _ = grower.grow(1 if at == 0 else 0)
    assert np.array_equal(indices, np.delete(np.arange(len(pts)), at))
    assert len(grower.grow(at)[0]) == 0  # the seed gate finds no neighbours


def test_segment_planes_finds_one_plane(polluted, capfd):
    pts, at = polluted
    labels, info = brindel.segment_planes(pts, params={"min_points": 100, "seed": 3})
    capfd.readouterr()
    assert len(info["planes"]) == 1
    assert labels[at] == -1 and np.all(finite(labels, at) == 0)


def test_merge_unites_interleaved_halves(polluted, plane):
    pts, at = polluted
    halves = (np.arange(len(pts)) % 2).astype(np.int32)
    # Unassigned: a region holding the row would have a NaN plane, and
    # regions with NaN planes are never merged.
    halves[at] = -1
    merged, _ = ostravin.merge_planar_regions(pts, halves)
    clean, _ = ostravin.merge_planar_regions(plane, finite(halves, at))
    assert np.array_equal(finite(merged, at), clean) and np.all(clean == 0)


def test_estimate_parameters_measures_the_finite_points(polluted, plane):
    pts, _ = polluted
    epsilon, _, _, info = quorlane.estimate_parameters(pts, sample_size=5000)
    clean_epsilon, _, _, clean_info = quorlane.estimate_parameters(plane, sample_size=5000)
    # The whole cloud is the sample; one extra row moves a median by at most
    # one entry.
    assert info["base_spacing"] == pytest.approx(clean_info["base_spacing"], rel=0.05)
    assert epsilon == pytest.approx(clean_epsilon, rel=0.05)


@pytest.fixture(scope="module")
def floor_and_wall():
    rng = np.random.default_rng(0)
    floor = np.c_[rng.uniform(0, 1, (300, 2)), np.zeros(300)]
    wall = np.c_[np.zeros(300), rng.uniform(0, 1, (300, 2))]
    return np.vstack([floor, wall]).astype(np.float32)


@pytest.mark.parametrize("bad", ["nan", "nan_x", "inf"])
@pytest.mark.parametrize("at", [0, 300, 600])
def test_segment_planes_ignores_non_finite_rows(floor_and_wall, bad, at, capfd):
    """Drawn into a sample, such a row used to give a NaN plane that every point
    passed, so eight of them turned a floor and a wall into one 600-point plane."""
    params = {"epsilon": 0.01, "min_points": 100, "cluster_epsilon": 0.02, "seed": 0}
    clean_labels, clean_info = brindel.segment_planes(floor_and_wall, params=params)
    rows = np.arange(at, at + 8)
    pts = np.insert(floor_and_wall, [at] * 8, BAD_ROWS[bad], axis=0)
    labels, info = brindel.segment_planes(pts, params=params)
    capfd.readouterr()
    assert [p["size"] for p in clean_info["planes"]] == [298, 284]
    assert info["planes"] == clean_info["planes"]
    assert np.all(labels[rows] == -1)
    assert np.array_equal(np.delete(labels, rows), clean_labels)
