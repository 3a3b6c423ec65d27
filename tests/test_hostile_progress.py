"""Hostile calls of the four progress classes: any sequence of their methods
with any arguments. reset takes exactly the signed 64-bit integers (anything
else is the binding layer's TypeError), and the head always reads back what the
last reset and cancel request left."""

import numpy as np
import pytest
from hostile_support import ANY_VALUE, I64, to_int
from hypothesis import given
from hypothesis import strategies as st

import brindel
import features
import ostravin
import quorlane

IDLE_EXTRAS = {
    quorlane.Progress: {"chunk_statuses": []},
    brindel.Progress: {"stage": "Idle", "planes_found": 0, "current_best_support": 0},
    ostravin.Progress: {"stage": "Idle"},
    features.Progress: {},
}

totals = st.one_of(
    st.integers(-(2**63), 2**63 - 1),
    st.sampled_from([2**63, -(2**63) - 1, 2**64, 0, -1, np.int64(-5), np.uint64(2**64 - 1)]),
    ANY_VALUE,
)
calls = st.lists(
    st.one_of(
        st.tuples(st.just("reset"), totals),
        st.tuples(st.just("reset_keyword"), totals),
        st.tuples(st.just("request_cancel"), st.none()),
        st.tuples(st.sampled_from(["cancelled", "done", "total"]), st.none()),
        st.tuples(st.sampled_from(["request_cancel", "done", "total", "extra"]), ANY_VALUE),
        st.tuples(st.just("reset_nothing"), st.none()),
    ),
    max_size=12,
)


@pytest.mark.parametrize("cls", list(IDLE_EXTRAS), ids=lambda c: c.__name__)
@given(sequence=calls)
def test_progress_methods_with_any_arguments(cls, sequence):
    p = cls()
    done, total, cancel = 0, 0, False
    for name, arg in sequence:
        if name == "reset_nothing":
            with pytest.raises(TypeError):
                p.reset()
        elif name == "extra":
            for method in IDLE_EXTRAS[cls]:
                with pytest.raises(TypeError):  # the module's own getters take nothing either
                    getattr(p, method)(arg)
        elif name.startswith("reset"):
            value = to_int(arg, *I64)
            if value is None:
                with pytest.raises(TypeError):
                    p.reset(arg) if name == "reset" else p.reset(total=arg)
                continue
            p.reset(arg) if name == "reset" else p.reset(total=arg)
            done, total, cancel = 0, value, False
            if cls is brindel.Progress:
                assert p.active_points_remaining() == value
            for method, idle in IDLE_EXTRAS[cls].items():
                assert getattr(p, method)() == idle
        elif arg is not None:
            with pytest.raises(TypeError):  # none of these takes an argument
                getattr(p, name)(arg)
        elif name == "request_cancel":
            assert p.request_cancel() is None
            cancel = True
        assert (p.done(), p.total(), p.cancelled()) == (done, total, cancel)
        assert type(p.done()) is int and type(p.total()) is int and type(p.cancelled()) is bool
