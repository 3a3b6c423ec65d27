#pragma once
/// Reading of the `params` dict of segment_planes (interpreter lock held).

#include <pybind11/pybind11.h>

#include "brindel/params.hpp"

namespace brindel {

/// Reads the keys in field order (a null handle gives every default), then
/// clamps. A value of the wrong kind throws the binding layer's cast error
/// before anything is clamped; "seed" refuses floats and values outside
/// 0 .. 4294967295.
BrindelParams parse_params(pybind11::handle params);

}  // namespace brindel
