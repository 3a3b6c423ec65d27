"""Hostile arguments for the property tests, and reference models of what the
binding layer and the parameter readers make of them.

Every model runs the same Python protocols (NumPy's array conversion, float(),
int(), __bool__, str encoding) that the binding layer calls, under the warning
filters of the test run, so a conversion that NumPy refuses with a warning
(complex to real, float overflow) is refused by the model too.
"""

import math
import operator
import os
import pickle
import subprocess
import sys
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from hypothesis import strategies as st

CAST_ERROR = "Unable to cast Python instance of type "

# ---------------------------------------------------------------- conversion models


def as_array(value, dtype):
    """The C-contiguous array of `dtype` that the binding layer converts `value`
    to (forced cast), or None when it cannot (the call then fails with TypeError)."""
    try:
        return np.array(value, dtype=dtype, order="C")
    except Exception:  # noqa: BLE001 (any failure is a refusal)
        return None


def conversion_error(value, dtype):
    """The exception NumPy raises converting `value` to `dtype`, or None."""
    try:
        np.array(value, dtype=dtype, order="C")
    except Exception as error:  # noqa: BLE001 (any failure is a refusal)
        return error
    return None


def _is_text(v):
    return isinstance(v, (str, bytes, bytearray, memoryview))


def _is_number(v):
    """CPython's PyNumber_Check: an index, int or float conversion, or a complex."""
    t = type(v)
    return any(hasattr(t, m) for m in ("__index__", "__int__", "__float__")) or isinstance(
        v, complex
    )


def to_double(v):
    """A float argument or float dict value as a double, or None when refused."""
    if _is_text(v):
        return None
    try:
        return float(v)
    except Exception:  # noqa: BLE001 (any failure is a refusal)
        return None


def to_float32(v):
    """to_double narrowed to the nearest 32-bit float (beyond its range: infinity)."""
    d = to_double(v)
    if d is None:
        return None
    with np.errstate(all="ignore"):
        return float(np.array(d).astype(np.float32))


def to_int(v, lo, hi):
    """An integer argument or dict value within [lo, hi], or None when refused:
    floats (also integral ones) and text are refused, ints and index objects are
    taken exactly, other numbers truncate as int() does."""
    if isinstance(v, float) or _is_text(v):
        return None
    try:
        i = operator.index(v)
    except TypeError:
        if not _is_number(v):
            return None
        try:
            i = int(v)
        except Exception:  # noqa: BLE001 (any failure is a refusal)
            return None
    return i if lo <= i <= hi else None


U32 = (0, 2**32 - 1)
U64 = (0, 2**64 - 1)
I32 = (-(2**31), 2**31 - 1)
I64 = (-(2**63), 2**63 - 1)

REFUSED = object()


def to_bool(v):
    """A bool dict value: True/False, None as False, else the type's own truth
    slot (refused when the type has none or it raises)."""
    if v is True or v is False:
        return v
    if v is None:
        return False
    if not hasattr(type(v), "__bool__"):
        return REFUSED
    try:
        return bool(type(v).__bool__(v))
    except Exception:  # noqa: BLE001 (any failure is a refusal)
        return REFUSED


def to_text(v):
    """A text value as bytes (str as UTF-8), or None when refused."""
    if isinstance(v, str):
        try:
            return v.encode("utf-8")
        except UnicodeEncodeError:
            return None
    if isinstance(v, (bytes, bytearray)):
        return bytes(v)
    return None


def read_key(d, key, kind):
    """Reads one key as the module's dict readers do. Returns (present, value);
    value is REFUSED for a value of the wrong type."""
    if key not in d:
        return False, None
    v = d[key]
    if kind == "float":
        out = to_float32(v)
    elif kind == "u64":
        out = to_int(v, *U64)
    elif kind == "u32":
        out = to_int(v, *U32)
    elif kind == "i32":
        out = to_int(v, *I32)
    elif kind == "bool":
        out = to_bool(v)
        return True, out
    else:
        out = to_text(v)
    return True, (REFUSED if out is None else out)


def read_table(d, table):
    """Reads the keys of `table` [(key, kind, default)] in order. Returns the
    values by key, or raises CastRefusal for the first value of the wrong type."""
    values = {}
    for key, kind, default in table:
        present, v = read_key(d, key, kind)
        if v is REFUSED:
            raise CastRefusal(d[key])
        values[key] = v if present else default
    return values


class CastRefusal(Exception):
    """The model's cast error: the value whose type the message names."""

    def __init__(self, value):
        super().__init__(value)
        self.value = value


def cast_message(value):
    return CAST_ERROR + str(type(value))


def is_xyz(array):
    """The documented point-array shape: two dimensions, three columns."""
    return array.ndim == 2 and array.shape[1] == 3


def shape_message(name):
    return f"{name} must be a (N,3) float array"


def normals_refusal(normal_mode, normals, n):
    """How the region growing and plane RANSAC calls refuse this normal mode
    and these normals for n points, as (exception type, message), or None.
    Only "compute" and the two provided modes are known; the provided modes
    need normals that convert (else NumPy's own error) to n rows of three."""
    text = to_text(normal_mode)
    if text == b"compute":
        return None
    if text not in (b"use_provided", b"use_existing"):
        return RuntimeError, "normal_mode must be 'compute' or 'use_provided'"
    if normals is None:
        return RuntimeError, "normal_mode='use_provided' requires normals"
    error = conversion_error(normals, np.float32)
    if error is not None:
        return type(error), str(error)
    array = as_array(normals, np.float32)
    if not is_xyz(array):
        return RuntimeError, shape_message("normals")
    if len(array) != n:
        return RuntimeError, "normals must have the same number of rows as coords"
    return None


def raises_documented(call, kind, message):
    """Calls `call`, which must raise `kind` with exactly `message`; a cast
    error's message must begin as documented ("Unable to cast Python instance
    of type " and the value's type; the rest is the binding layer's). For
    message None any text will do (the binding layer's TypeError)."""
    with pytest.raises(kind) as raised:
        call()
    if message is not None:
        text = str(raised.value)
        assert text.startswith(message) if message.startswith(CAST_ERROR) else text == message


# ---------------------------------------------------------------- bounded runs

SANITIZED = os.environ.get("PLANEKIT_SANITIZED") == "1"


def run_bounded(script, timeout=60, memory=4 << 30, limit="address"):
    """Runs `script` in a fresh interpreter that is killed after `timeout`
    seconds and may take at most `memory` bytes: of address space, or with
    limit="data" of private writable memory (so that read-only file maps of
    any size stay allowed). The sanitizer run sets no cap (its shadow memory
    needs a vast address space). A hang or a runaway allocation thus fails the
    test instead of stalling or exhausting the machine. Returns the completed
    process (check its returncode and output)."""
    if not SANITIZED:
        which = "RLIMIT_AS" if limit == "address" else "RLIMIT_DATA"
        # Set by the child itself, first thing: no code runs between fork and exec.
        script = (
            f"import resource\nresource.setrlimit(resource.{which}, ({memory}, {memory}))\n"
            + script
        )
    return subprocess.run(
        [sys.executable, "-c", script], check=False, capture_output=True, text=True, timeout=timeout
    )


def last_line(process):
    """The last line the script printed; fails with its output when it failed."""
    assert process.returncode == 0, process.stdout[-2000:] + process.stderr[-2000:]
    return process.stdout.strip().splitlines()[-1]


# ---------------------------------------------------------------- the caller's objects


def snapshot(obj):
    """Bytes that change when anything reachable in `obj` changes: the array's
    own view, and the whole buffer it is a view of."""
    if isinstance(obj, np.ndarray):
        parts = [obj.dtype.str, obj.shape, obj.strides, obj.flags.writeable]
        parts.append(pickle.dumps(obj.tolist()) if obj.dtype.hasobject else obj.tobytes())
        base = obj.base
        while isinstance(base, np.ndarray) and base.base is not None:
            base = base.base
        if isinstance(base, np.ndarray):
            parts.append(pickle.dumps(base.tolist()) if base.dtype.hasobject else base.tobytes())
        return pickle.dumps(parts)
    if isinstance(obj, dict):
        return pickle.dumps(sorted((repr(k), snapshot(v)) for k, v in obj.items()))
    try:
        return pickle.dumps(obj)
    except Exception:  # noqa: BLE001 (any failure is a refusal)
        return repr(obj).encode()


# ---------------------------------------------------------------- strategies

ALL_DTYPES = [
    np.bool_,
    np.int8,
    np.uint8,
    np.int16,
    np.uint16,
    np.int32,
    np.uint32,
    np.int64,
    np.uint64,
    np.float16,
    np.float32,
    np.float64,
    np.longdouble,
    np.complex64,
    np.complex128,
    object,
    "U12",
    "S12",
    "M8[s]",
    "m8[ms]",
    [("a", np.float32)],
]

# Coordinates: the odd values of a float32 (NaN, infinities, subnormals, the
# largest finite values) next to ordinary ones; all within float32 range, so
# that a float64 array still converts.
coordinates = st.one_of(
    st.floats(-1e3, 1e3),
    st.floats(-3.4028235e38, 3.4028235e38),
    st.sampled_from(
        [0.0, -0.0, 1.0, -1.0, 0.5, 1e30, -1e30, 3.4028235e38, 1e-45, math.nan, math.inf, -math.inf]
    ),
    st.integers(-3, 3).map(float),
)
SPECIAL_VALUES = np.array(
    [
        0.0,
        -0.0,
        1.0,
        -1.0,
        1e30,
        -1e30,
        3.4028235e38,
        -3.4028235e38,
        1e-45,
        1e-38,
        math.nan,
        math.inf,
        -math.inf,
    ]
)


def _wild(rng, shape):
    """Values of every magnitude a float32 holds, a share of them special."""
    magnitude = 10.0 ** rng.uniform(-45.0, 38.5, shape)
    values = np.clip(rng.normal(size=shape) * magnitude, -3.4028235e38, 3.4028235e38)
    special = rng.random(shape) < rng.uniform(0.0, 0.5)
    return np.where(special, rng.choice(SPECIAL_VALUES, shape), values)


def _plane(rng, n):
    """Points on a random plane patch of width 1, with some noise, so that the
    planar segmentations find regions."""
    basis = np.linalg.qr(rng.normal(size=(3, 3)))[0]
    uv = rng.uniform(-0.5, 0.5, (n, 2))
    noise = rng.normal(0.0, rng.choice([0.0, 1e-3, 0.05]), n)
    return rng.uniform(-2, 2, 3) + uv @ basis[:2] + noise[:, None] * basis[2]


@st.composite
def point_rows(draw, max_rows, columns=3):
    """A float64 array of shape (n, columns): points on a plane, ordinary
    coordinates, a few distinct rows repeated, or wild values; sometimes with
    a few chosen odd values written over it. Bulk values come from a seeded
    generator, which keeps drawing cheap."""
    n = draw(st.integers(0, max_rows))
    rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
    regime = draw(st.sampled_from(["plane", "ordinary", "repeated", "wild"]))
    if regime == "plane" and columns == 3:
        rows = _plane(rng, n)
    elif regime == "ordinary":
        rows = rng.uniform(-5.0, 5.0, (n, columns))
        if rng.random() < 0.5:
            rows = np.round(rows)
    elif regime == "repeated":
        pool = draw(
            st.lists(
                st.lists(coordinates, min_size=columns, max_size=columns), min_size=1, max_size=6
            )
        )
        rows = np.array(pool, dtype=np.float64)[rng.integers(0, len(pool), n)]
    else:
        rows = _wild(rng, (n, columns))
    rows = np.array(rows, dtype=np.float64).reshape(n, columns)
    if n:
        edits = st.tuples(st.integers(0, n - 1), st.integers(0, columns - 1), coordinates)
        for i, j, v in draw(st.lists(edits, max_size=3)):
            rows[i, j] = v
    return rows


def odd_shape(max_rows):
    """Shapes of 0 to 3 dimensions around (N, 3)."""
    n = st.integers(0, max_rows)
    return st.one_of(
        st.just(()),
        st.tuples(st.integers(0, 7)),
        st.tuples(n, st.integers(0, 5)),
        st.tuples(n, st.just(3), st.integers(0, 2)),
        st.tuples(st.integers(0, 2), n, st.just(3)),
    )


def _cast(values, dtype, draw):
    """`values` (float64) as an array of `dtype`, through whatever route NumPy
    allows; object arrays may also hold None and numeric text."""
    with np.errstate(all="ignore"):
        if dtype is object:
            out = values.astype(object)
            flat = out.reshape(-1)
            if flat.size:
                odd = st.sampled_from([None, "1.5", "x", Decimal(1), Fraction(1, 3), 10**400])
                for i, v in draw(
                    st.lists(st.tuples(st.integers(0, flat.size - 1), odd), max_size=3)
                ):
                    flat[i] = v
            return out
        if isinstance(dtype, str) and dtype[0] in "US":
            return values.astype(dtype)
        if isinstance(dtype, str):  # datetime and timedelta: from integers
            ints = np.nan_to_num(values, nan=0.0, posinf=1e9, neginf=-1e9).clip(-1e12, 1e12)
            return np.asarray(ints).astype(np.int64).astype(dtype)
        if isinstance(dtype, list):
            out = np.zeros(values.shape, dtype=dtype)
            out["a"] = values
            return out
        return values.astype(dtype)


@st.composite
def layouts(draw, array):
    """The same values as the array itself, a read-only array, a strided or
    transposed (non-contiguous) view, or a nested list."""
    kind = draw(st.sampled_from(["plain", "readonly", "strided", "fortran", "list"]))
    if kind == "readonly":
        array = array.copy()
        array.flags.writeable = False
    elif kind == "strided" and array.ndim >= 1:
        big = np.repeat(array, 2, axis=0)
        array = big[::2]
        if draw(st.booleans()):
            big.flags.writeable = False
    elif kind == "fortran" and array.ndim >= 2:
        array = np.asfortranarray(array)
    elif kind == "list":
        return array.tolist()
    return array


@st.composite
def hostile_arrays(draw, max_rows, dtypes=ALL_DTYPES):
    """Arrays of any dtype and of 0 to 3 dimensions (mostly (N, 3)), in any
    layout, holding NaN, infinities, extreme values and repeated rows."""
    if draw(st.integers(0, 3)) == 0:
        shape = draw(odd_shape(max_rows))
        rng = np.random.default_rng(draw(st.integers(0, 2**32 - 1)))
        floats = np.asarray(_wild(rng, shape), dtype=np.float64)
    else:
        floats = draw(point_rows(max_rows))
    dtype = draw(st.sampled_from(dtypes))
    return draw(layouts(_cast(floats, dtype, draw)))


@st.composite
def clouds_with_normals(draw, max_rows):
    """Points, and as their normals: None, (0, 0, 1) or hostile values in one
    row per point, any array, or objects NumPy cannot convert."""
    coords = draw(hostile_arrays(max_rows))
    pts = as_array(coords, np.float32)
    n = len(pts) if pts is not None and pts.ndim == 2 else 0
    matching = st.lists(st.lists(coordinates, min_size=3, max_size=3), min_size=n, max_size=n)
    normals = draw(
        st.one_of(
            st.none(),
            st.just(np.tile([0.0, 0.0, 1.0], (n, 1))),
            matching.map(lambda rows: np.array(rows, dtype=np.float64).reshape(n, 3)),
            hostile_arrays(max_rows),
            st.sampled_from(["abc", [[1, 2]], [[1, 2, 3]] * 2, object()]),
        )
    )
    return coords, normals


# Values of every kind that a parameter dict or a scalar argument may receive.
ANY_VALUE = st.sampled_from(
    [
        None,
        True,
        False,
        0,
        1,
        2,
        -1,
        7,
        2**31 - 1,
        2**31,
        -(2**31),
        -(2**31) - 1,
        2**32 - 1,
        2**32,
        2**63 - 1,
        2**63,
        -(2**63),
        -(2**63) - 1,
        2**64 - 1,
        2**64,
        10**400,
        0.0,
        -0.0,
        0.5,
        1.5,
        2.0,
        -1.5,
        1e-6,
        1e-45,
        1e30,
        -1e30,
        1e300,
        math.inf,
        -math.inf,
        math.nan,
        "1.5",
        "explicit",
        "compute",
        "\ud800",
        b"explicit",
        bytearray(b"auto"),
        [1],
        (1.0,),
        {},
        1 + 2j,
        np.float64(2.0),
        np.float32(2.5),
        np.float32(math.nan),
        np.float16(-1.0),
        np.int64(5),
        np.int8(-3),
        np.uint64(2**64 - 1),
        np.bool_(True),
        np.complex128(1),
        np.array(1.5),
        np.array([1.0, 2.0]),
        Decimal("2.5"),
        Decimal("NaN"),
        Decimal("-Infinity"),
        Fraction(7, 2),
        object(),
    ]
)


def mostly(usual, rare, one_in=8):
    """`usual`, and about once in `one_in` draws `rare`. (one_of weighs every
    branch of nested one_ofs alike, and a small integer range is drawn with a
    strong bias towards its ends.)"""
    return st.integers(0, 2**16).flatmap(lambda i: rare if i % one_in == 1 else usual)


# Per reader kind: values it accepts, extremes included, and values of the
# right kind that it still refuses (out of range, integral floats for counts).
ACCEPTED = {
    "float": st.one_of(
        st.floats(-100.0, 100.0),
        st.floats(),
        st.integers(-(2**70), 2**70),
        st.sampled_from([True, np.float32(0.5), np.int64(3), Decimal("0.25")]),
    ),
    "u64": st.one_of(st.integers(0, 40), st.sampled_from([2**63, 2**64 - 1, True, np.uint64(7)])),
    "u32": st.one_of(st.integers(0, 40), st.sampled_from([2**32 - 1, True, np.int16(9)])),
    "i32": st.one_of(st.integers(-3, 40), st.sampled_from([2**31 - 1, -(2**31), np.int64(-2)])),
    "bool": st.sampled_from([True, False, None, 0, 2, math.nan, np.bool_(False), 0.0]),
    "text": st.sampled_from(["auto", "explicit", "EXPLICIT", b"explicit", bytearray(b"x"), ""]),
}
REFUSED_VALUES = {
    "float": st.sampled_from([10**400, "1.5", None, 1j]),
    "u64": st.sampled_from([-1, 2**64, 2.0, np.float64(3.0), math.nan]),
    "u32": st.sampled_from([-1, 2**32, 1.0]),
    "i32": st.sampled_from([2**31, -(2**31) - 1, 5.0]),
    "bool": st.sampled_from(["true", "", [], b"1"]),
    "text": st.sampled_from([5, None, "\ud800", ["explicit"]]),
}


def values_for(kind):
    """Values aimed at one reader kind: mostly accepted ones, its extremes
    included; now and then one it refuses, or anything at all."""
    return mostly(ACCEPTED[kind], st.one_of(REFUSED_VALUES[kind], ANY_VALUE), one_in=10)


# Anything but a dict, for a dict argument: the binding layer's TypeError.
NOT_DICTS = st.one_of(st.none(), ANY_VALUE).filter(lambda v: not isinstance(v, dict))


def dict_arguments(dicts):
    """A dict argument: the given dicts, and once in a while no dict at all."""
    return mostly(dicts, NOT_DICTS, one_in=20)


class StrictDict(dict):
    """A dict subclass (accepted wherever a dict is)."""


@st.composite
def param_dicts(draw, table, overrides=None, always=()):
    """A dict with some keys of `table` [(key, kind, default)] (those named in
    `always` among them), extreme or wrongly typed values, and unknown keys
    (which are ignored). `overrides` maps a key to its own value strategy."""
    overrides = overrides or {}
    keys = draw(st.lists(st.sampled_from(table), unique_by=lambda t: t[0], max_size=8))
    keys += [t for t in table if t[0] in always and t not in keys]
    d = StrictDict() if draw(st.integers(0, 4)) == 0 else {}
    for key, kind, _ in keys:
        d[key] = draw(overrides.get(key, values_for(kind)))
    if draw(st.booleans()):
        d["no_such_key"] = draw(ANY_VALUE)
    return d
