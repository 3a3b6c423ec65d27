"""The signature text of every call that returns a tuple names what the call
really returns: the type of each item, arrays with their dtype."""

import numpy as np
import pytest

import brindel
import features
import ostravin
import quorlane

COORDS = np.random.default_rng(7).random((60, 3), dtype=np.float32)
LABELS = np.arange(60, dtype=np.int32) // 20

CALLS = [
    (quorlane.segment_planar_regions, lambda: quorlane.segment_planar_regions(COORDS)),
    (quorlane.estimate_parameters, lambda: quorlane.estimate_parameters(COORDS)),
    (quorlane.SeededGrower.grow, lambda: quorlane.SeededGrower(COORDS).grow(0)),
    (brindel.segment_planes, lambda: brindel.segment_planes(COORDS)),
    (ostravin.merge_planar_regions, lambda: ostravin.merge_planar_regions(COORDS, LABELS)),
    (
        features.compute_pcd_features,
        lambda: features.compute_pcd_features(
            0.2, 0.1, COORDS, features.compute_voxel_hash(COORDS, 10.0)
        ),
    ),
]


def annotation(value):
    """How the binding layer's signature texts name the type of `value`."""
    if isinstance(value, tuple):
        return f"tuple[{', '.join(map(annotation, value))}]"
    if isinstance(value, np.ndarray):
        return f"numpy.typing.NDArray[numpy.{value.dtype}]"
    return type(value).__name__


@pytest.mark.parametrize(("function", "call"), CALLS, ids=[f.__name__ for f, _ in CALLS])
def test_signature_names_the_returned_items(function, call):
    result = call()
    assert type(result) is tuple
    assert function.__doc__.strip().rsplit(" -> ", 1)[1] == annotation(result)
