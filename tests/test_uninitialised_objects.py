"""Objects of the bound classes that never ran __init__ (made by `cls.__new__`,
or by copying a subclass that supplies its own state) are refused with
TypeError wherever they are used: as `self` of every method and as every
argument that takes them. Before, such an object handed the C++ code
unconstructed memory: garbage counters, a crash, or a query that never ended.
Every case runs in a child interpreter, so a crash or a hang fails the case
instead of ending the test run."""

import copy
import pickle
import re

import numpy as np
import pytest
from hostile_support import last_line, run_bounded

import brindel
import features
import ostravin
import quorlane

CHILD_PRELUDE = """
import copy
import numpy as np
import brindel, features, ostravin, quorlane

coords = np.zeros((4, 3), np.float32)
labels = np.zeros(4, np.int32)


def made_by_new(cls, *args):
    return cls.__new__(cls)


def made_by_copy(cls, *args):
    # A plain instance cannot be copied at all; a subclass that supplies its
    # state is copied through cls.__new__(cls), without __init__.
    class Copyable(cls):
        def __getstate__(self):
            return {}

    return copy.copy(Copyable(*args))
"""

PROGRESS_CLASSES = [
    "quorlane.Progress",
    "brindel.Progress",
    "ostravin.Progress",
    "features.Progress",
]
HEAD_CALLS = ["reset(1)", "request_cancel()", "cancelled()", "done()", "total()"]

# (class, arguments of a live instance, method or function, use of the object `obj`)
USES = [
    (cls, "", call.split("(")[0], f"obj.{call}") for cls in PROGRESS_CLASSES for call in HEAD_CALLS
] + [
    ("quorlane.Progress", "", "chunk_statuses", "obj.chunk_statuses()"),
    (
        "quorlane.Progress",
        "",
        "segment_planar_regions",
        "quorlane.segment_planar_regions(coords, progress=obj)",
    ),
    ("quorlane.SeededGrower", "coords", "grow", "obj.grow(0)"),
    ("brindel.Progress", "", "stage", "obj.stage()"),
    ("brindel.Progress", "", "planes_found", "obj.planes_found()"),
    ("brindel.Progress", "", "active_points_remaining", "obj.active_points_remaining()"),
    ("brindel.Progress", "", "current_best_support", "obj.current_best_support()"),
    ("brindel.Progress", "", "segment_planes", "brindel.segment_planes(coords, progress=obj)"),
    ("ostravin.Progress", "", "stage", "obj.stage()"),
    (
        "ostravin.Progress",
        "",
        "merge_planar_regions",
        "ostravin.merge_planar_regions(coords, labels, progress=obj)",
    ),
    (
        "features.Progress",
        "",
        "compute_pcd_features",
        "features.compute_pcd_features(0.1, 0.1, coords, features.VoxelHash(), progress=obj)",
    ),
    ("features.VoxelHash", "", "__len__", "len(obj)"),
    (
        "features.VoxelHash",
        "",
        "get_neighbor_inds_radius",
        "features.get_neighbor_inds_radius(0.1, [0, 0, 0], 0.1, obj, coords)",
    ),
    (
        "features.VoxelHash",
        "",
        "compute_pcd_features",
        "features.compute_pcd_features(0.1, 0.1, coords, obj)",
    ),
]

CLASSES = {
    "quorlane.Progress": (quorlane, quorlane.Progress),
    "quorlane.SeededGrower": (quorlane, quorlane.SeededGrower),
    "brindel.Progress": (brindel, brindel.Progress),
    "ostravin.Progress": (ostravin, ostravin.Progress),
    "features.Progress": (features, features.Progress),
    "features.VoxelHash": (features, features.VoxelHash),
}


@pytest.mark.parametrize("maker", ["made_by_new", "made_by_copy"])
@pytest.mark.parametrize(
    ("cls", "args", "use"),
    [(cls, args, use) for cls, args, _, use in USES],
    ids=[f"{cls}-{name}" for cls, _, name, _ in USES],
)
def test_uninitialised_object_is_refused(cls, args, use, maker):
    script = (
        CHILD_PRELUDE
        + f"obj = {maker}({', '.join(filter(None, [cls, args]))})\n"
        + f"try:\n    {use}\nexcept TypeError as error:\n    print('TypeError:', error)\n"
        + "else:\n    print('accepted')\n"
    )
    line = last_line(run_bounded(script, timeout=30))
    assert line.startswith("TypeError:") and "object is not initialised" in line, line


@pytest.mark.parametrize("cls", CLASSES)
def test_table_covers_every_method_and_function_of_the_class(cls):
    """A method added to a class, or a function that declares the class as an
    argument, needs its row in USES."""
    module, bound = CLASSES[cls]
    methods = {
        name
        for name, member in vars(bound).items()
        if callable(member) and name != "__init__" and not name.startswith("_pybind11")
    }
    signature_names = re.compile(rf":\s*{re.escape(bound.__module__)}\.{bound.__name__}\b")
    functions = {
        name
        for name, member in vars(module).items()
        if callable(member)
        and not isinstance(member, type)
        and signature_names.search(member.__doc__ or "")
    }
    assert methods | functions <= {name for c, _, name, _ in USES if c == cls}


def live_object(cls):
    if cls is quorlane.SeededGrower:
        return cls(np.zeros((4, 3), np.float32))
    return cls()


@pytest.mark.parametrize("duplicate", [copy.copy, copy.deepcopy, pickle.dumps])
@pytest.mark.parametrize("cls", CLASSES)
def test_live_object_cannot_be_copied(cls, duplicate):
    """Copies would be made without __init__; Python refuses them up front."""
    with pytest.raises(TypeError, match="cannot pickle"):
        duplicate(live_object(CLASSES[cls][1]))


def progress_at_total_7():
    progress = quorlane.Progress()
    progress.reset(7)
    return progress


@pytest.mark.parametrize(
    ("make", "init_again", "state"),
    [
        (progress_at_total_7, lambda p: p.__init__(), lambda p: p.total()),
        (
            lambda: features.compute_voxel_hash(np.eye(3, dtype=np.float32), 1.0),
            lambda h: h.__init__(),
            len,
        ),
        (
            lambda: quorlane.SeededGrower(np.zeros((6, 3), np.float32)),
            lambda g: g.__init__(np.zeros((2, 3), np.float32)),
            # Raises once the grower holds fewer than six points.
            lambda g: g.grow(5)[1]["seed_index"],
        ),
    ],
    ids=["progress", "voxel-hash", "seeded-grower"],
)
def test_second_init_leaves_a_live_object_as_it_was(make, init_again, state):
    """Another thread may be using the object: a repeated __init__ must not
    replace or reset what it holds."""
    obj = make()
    before = state(obj)
    init_again(obj)
    assert state(obj) == before


def test_init_finishing_during_another_init_of_the_same_grower():
    """The grower's __init__ runs the caller's normals conversion (and releases
    the interpreter lock): an __init__ that completes meanwhile on the same
    object wins, and the outer one is dropped instead of building a second
    object over it (which aborted the process when the object was freed)."""
    script = """
import numpy as np
import quorlane

grower = quorlane.SeededGrower.__new__(quorlane.SeededGrower)


class NormalsThatInitialiseTheGrower:
    def __array__(self, dtype=None, copy=None):
        grower.__init__(np.zeros((2, 3), np.float32))
        return np.tile(np.float32([0, 0, 1]), (6, 1))


grower.__init__(np.zeros((6, 3), np.float32), NormalsThatInitialiseTheGrower(),
                normal_mode="use_provided")
try:
    grower.grow(5)
    outcome = "the grower holds the outer __init__'s six points"
except RuntimeError as error:
    outcome = str(error)
# Freeing a grower with two objects built into it aborted the process.
del grower
print(outcome)
"""
    assert last_line(run_bounded(script, timeout=30)) == "seed_index out of range"
