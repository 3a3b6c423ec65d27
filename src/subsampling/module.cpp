// Python binding of the subsampling module.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <vector>

#include "common/point_input.hpp"
#include "subsampling/subsample_mask.hpp"

namespace py = pybind11;

namespace subsampling {
namespace {

// Requires an N x 3 float array, maps its rows in place without copying, runs the greedy mask and
// copies the result out as booleans. A std::runtime_error from the mask, such as a non-positive
// min_distance or too many rows, reaches Python as a RuntimeError.
py::array_t<bool> spatial_subsample_mask(const planekit::FloatArray& coords, float min_distance) {
    const py::buffer_info info = coords.request();
    planekit::require_xyz_array(info, "coords");
    const auto n = static_cast<Eigen::Index>(info.shape[0]);
    const Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor>> rows(
        static_cast<const float*>(info.ptr), n, 3);
    const CoordsView view(rows);
    std::vector<std::uint8_t> mask;
    {
        // Other Python threads can run during the search, which reads only the mapped buffer and
        // its own vectors.
        py::gil_scoped_release release;
        mask = compute_subsample_mask(view, min_distance);
    }
    // One boolean per input row: a nonzero byte becomes True and a zero byte becomes False.
    py::array_t<bool> result(static_cast<py::ssize_t>(mask.size()));
    bool* out = result.mutable_data();
    for (std::size_t i = 0; i < mask.size(); ++i) out[i] = mask[i] != 0;
    return result;
}

void init_subsampling_module(py::module_& m) {
    m.doc() = "Spatial subsampling utilities";
    m.def("spatial_subsample_mask", &spatial_subsample_mask, py::arg("coords"),
          py::arg("min_distance"));
}

}  // namespace
}  // namespace subsampling

// The module name given here has to match the name of the built extension file, or Python's import
// cannot find its init function.
PYBIND11_MODULE(subsampling, m) { subsampling::init_subsampling_module(m); }
