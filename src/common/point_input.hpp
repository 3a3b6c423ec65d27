#pragma once
/// Shape checks of point arrays and their copy into the point record, and the
/// array types the bindings share. The checks run on the calling thread with
/// the interpreter lock held.

#include <cstdint>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include "common/point_cloud.hpp"

namespace planekit {

/// A point array after the binding layer's conversion.
using FloatArray = pybind11::array_t<float, pybind11::array::c_style | pybind11::array::forcecast>;

/// What the segmentation and merge calls return, (labels, info), spelled out
/// for the signature texts that help() shows.
using LabelsAndInfo = pybind11::typing::Tuple<pybind11::array_t<std::int32_t>, pybind11::dict>;

/// Throws std::runtime_error "<name> must be a (N,3) float array" unless the
/// buffer has exactly two dimensions and three columns (any N, 0 included).
void require_xyz_array(const pybind11::buffer_info& buffer, const std::string& name);

/// require_xyz_array, then std::runtime_error "<name> has more than <max_rows>
/// rows" for a longer array: the check a call makes before it copies or
/// allocates anything for rows its indices cannot number.
void require_xyz_rows(const pybind11::buffer_info& buffer, const std::string& name,
                      std::uint64_t max_rows);

/// Checks `normals` (shape first, then the row count against `coords`).
void require_normals_array(const pybind11::buffer_info& coords_buffer,
                           const pybind11::buffer_info& normals_buffer);

/// Checks `coords` and copies its rows into `cloud.points`. On failure the
/// record is unchanged.
void load_points(const FloatArray& coords, PointCloud& cloud);

/// Checks the shape of `normals` and copies its rows into `cloud.normals`.
/// Callers compare the row count first with require_normals_array.
void load_normals(const FloatArray& normals, PointCloud& cloud);

/// Converts an arbitrary Python object as the binding layer converts a float
/// array argument (C-contiguous float32, forced cast); NumPy's own error
/// propagates when it cannot.
FloatArray to_float_array(const pybind11::handle& obj);

}  // namespace planekit
