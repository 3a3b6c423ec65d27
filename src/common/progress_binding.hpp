#pragma once
/// Binds the four shared progress accessors on a module's progress class, so
/// every module exposes one implementation of them in the same order.

#include <pybind11/pybind11.h>

#include "common/progress_head.hpp"

namespace planekit {

template <class State, class... Extra>
void bind_progress_head(pybind11::class_<State, Extra...>& cls) {
    cls.def("request_cancel", [](State& s) { progress::request_cancel(s); })
        .def("cancelled", [](const State& s) { return progress::cancelled(s); })
        .def("done", [](const State& s) { return progress::done(s); })
        .def("total", [](const State& s) { return progress::total(s); });
}

}  // namespace planekit
