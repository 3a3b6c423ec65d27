/*
 * Checks the shape of float arrays handed in from Python and copies their rows into the point
 * record. Shape and row-count failures throw std::runtime_error with the array's name in the
 * message. load_points and load_normals share one copy helper, which checks the shape first and
 * only then resizes and fills the target vector.
 */
#include "common/point_input.hpp"

#include <cstring>
#include <stdexcept>

#include "common/voxel_cell_map.hpp"

namespace py = pybind11;

namespace planekit {

namespace {

void load_rows(const FloatArray& array, const std::string& name, std::vector<Vec3f>& rows) {
    // The request gives the shape and data pointer of the already converted C-contiguous float32
    // array.
    const py::buffer_info info = array.request();
    require_xyz_array(info, name);
    // The shape check comes before the resize, so a rejected array leaves `rows` as it was.
    const auto n = static_cast<std::size_t>(info.shape[0]);
    rows.resize(n);
    // An empty array copies nothing and leaves `rows` empty.
    if (n != 0) std::memcpy(rows.data(), info.ptr, n * sizeof(Vec3f));
}

}  // namespace

void require_xyz_array(const py::buffer_info& buffer, const std::string& name) {
    if (buffer.ndim != 2 || buffer.shape[1] != 3) {
        throw std::runtime_error(name + " must be a (N,3) float array");
    }
}

void require_xyz_rows(const py::buffer_info& buffer, const std::string& name,
                      std::uint64_t max_rows) {
    require_xyz_array(buffer, name);
    require_row_count(static_cast<std::uint64_t>(buffer.shape[0]), max_rows, name.c_str());
}

void require_normals_array(const py::buffer_info& coords_buffer,
                           const py::buffer_info& normals_buffer) {
    require_xyz_array(normals_buffer, "normals");
    // The row counts are compared only after the normals' shape has passed.
    if (normals_buffer.shape[0] != coords_buffer.shape[0]) {
        throw std::runtime_error("normals must have the same number of rows as coords");
    }
}

void load_points(const FloatArray& coords, PointCloud& cloud) {
    load_rows(coords, "coords", cloud.points);
}

void load_normals(const FloatArray& normals, PointCloud& cloud) {
    load_rows(normals, "normals", cloud.normals);
}

FloatArray to_float_array(const py::handle& obj) {
    // The object constructor converts (or throws NumPy's error as raised).
    return FloatArray(py::reinterpret_borrow<py::object>(obj));
}

}  // namespace planekit
