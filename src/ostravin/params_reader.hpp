#pragma once
/// Reads the `params` dict of a merge call (interpreter lock held).

#include <pybind11/pybind11.h>

#include "ostravin/params.hpp"

namespace ostravin {

/// Reads every key in field order and then clamps. A null handle gives the
/// defaults; the first value of the wrong type throws the binding layer's cast
/// error before anything is clamped.
OstravinParams read_params(pybind11::handle params);

}  // namespace ostravin
