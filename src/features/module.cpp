// Python binding of the features module.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

#include "common/initialised_instance.hpp"
#include "common/point_input.hpp"
#include "common/progress_binding.hpp"
#include "features/point_features.hpp"
#include "features/progress.hpp"
#include "features/radius_query.hpp"
#include "features/voxel_hash_index.hpp"

// Both bound types pass through this macro before any binding below uses them.
PLANEKIT_REFUSE_UNINITIALISED(features::ProgressState)
PLANEKIT_REFUSE_UNINITIALISED(features::VoxelHashIndex)

namespace py = pybind11;

namespace features {
namespace {

using planekit::FloatArray;
// Return types spelled out for the signature texts that help() shows.
using EigenvaluesAndNormals = py::typing::Tuple<py::array_t<float>, py::array_t<float>>;

// The argument name handed to the shape and row-count checks, so that their errors name the Python
// parameter.
constexpr const char* kCoordsName = "positive_coords";

/// `voxel_hash` is declared as a pointer so that None reaches the body, where
/// it is refused as a RuntimeError ahead of every other check (a reference
/// parameter would turn it into the dispatcher's TypeError).
const VoxelHashIndex& require_voxel_hash(const VoxelHashIndex* voxel_hash) {
    if (voxel_hash == nullptr) throw std::runtime_error("voxel_hash must be a VoxelHash, not None");
    return *voxel_hash;
}

/// Checks the point array and returns its rows, read in place.
CoordRows coordinate_rows(const FloatArray& positive_coords) {
    // The returned rows point straight into the NumPy buffer, with no copy, so they are valid only
    // while the caller's array is alive, which holds for the length of each binding call.
    const py::buffer_info info = positive_coords.request();
    planekit::require_xyz_array(info, kCoordsName);
    // After the xyz check, shape[0] is taken as the row count; shape[1] is not read again.
    return {static_cast<const float*>(info.ptr), static_cast<std::uint64_t>(info.shape[0])};
}

// Returning a unique_ptr lets pybind11 hand ownership of the new index to the Python VoxelHash
// object it creates.
std::unique_ptr<VoxelHashIndex> compute_voxel_hash(const FloatArray& positive_coords, float inv_s) {
    const CoordRows rows = coordinate_rows(positive_coords);
    auto index = std::make_unique<VoxelHashIndex>();
    {
        // The lock is released only around the build, which reads raw floats and touches no Python
        // object.
        py::gil_scoped_release release;
        index->map = build_voxel_hash_map(rows.xyz, rows.n_rows, inv_s);
    }
    return index;
}

py::array_t<std::uint32_t> get_neighbor_inds_radius(float radius, const FloatArray& query,
                                                    float voxel_size,
                                                    const VoxelHashIndex* voxel_hash,
                                                    const FloatArray& positive_coords) {
    // Checks run in a fixed order: a None voxel_hash, then the query shape, then positive_coords.
    const VoxelHashIndex& index = require_voxel_hash(voxel_hash);
    const py::buffer_info q = query.request();
    // Only exactly three floats are accepted; for example, shape (3,) or (1, 3) passes, while (2,
    // 3) or (4,) is refused.
    const bool flat = q.ndim == 1 && q.shape[0] == 3;
    const bool row = q.ndim == 2 && q.shape[0] == 1 && q.shape[1] == 3;
    if (!flat && !row) throw std::runtime_error("query must be a (3,) or (1,3) float array");
    const float* q_data = static_cast<const float*>(q.ptr);
    // The query is copied to the stack while the lock is still held, so the search below reads no
    // Python memory through the query.
    const float point[3] = {q_data[0], q_data[1], q_data[2]};
    const CoordRows rows = coordinate_rows(positive_coords);

    std::vector<std::uint32_t> neighbors;
    {
        py::gil_scoped_release release;
        neighbors = neighbor_inds_radius(radius, point, voxel_size, index.map, rows);
    }
    // No neighbours gives an empty (0,) uint32 array, and the copy is then skipped.
    py::array_t<std::uint32_t> result(static_cast<py::ssize_t>(neighbors.size()));
    if (!neighbors.empty()) {
        std::memcpy(result.mutable_data(), neighbors.data(),
                    neighbors.size() * sizeof(std::uint32_t));
    }
    return result;
}

EigenvaluesAndNormals compute_pcd_features(float radius, float voxel_size,
                                           const FloatArray& positive_coords,
                                           const VoxelHashIndex* voxel_hash,
                                           ProgressState* progress) {
    const VoxelHashIndex& index = require_voxel_hash(voxel_hash);
    const CoordRows rows = coordinate_rows(positive_coords);
    // Refused before the two (N, 3) arrays are allocated.
    require_feature_row_count(rows.n_rows);
    const auto n = static_cast<py::ssize_t>(rows.n_rows);
    // Both outputs are allocated while the lock is held; after that, only their raw pointers cross
    // into the parallel code.
    py::array_t<float> eigenvalues({n, py::ssize_t{3}});
    py::array_t<float> normals({n, py::ssize_t{3}});
    float* eigenvalue_rows = eigenvalues.mutable_data();
    float* normal_rows = normals.mutable_data();
    {
        // progress is nullptr when Python passes None, since pybind11 maps None to a null pointer
        // parameter.
        py::gil_scoped_release release;
        compute_pcd_features_parallel(radius, voxel_size, rows, index.map, eigenvalue_rows,
                                      normal_rows, progress);
    }
    return py::make_tuple(std::move(eigenvalues), std::move(normals));
}

void init_features_module(py::module_& m) {
    m.doc() = "Point cloud feature utilities";

    py::class_<VoxelHashIndex>(m, "VoxelHash")
        .def(py::init<>())
        .def("__len__", [](const VoxelHashIndex& h) { return h.map.size(); });

    // Local to this module: no other module's progress object converts to it.
    py::class_<ProgressState> progress_class(m, "_FeaturesProgress", py::module_local());
    // reset forwards to the shared head reset, so Python can set total and clear a cancel outside
    // a computation.
    progress_class.def(py::init<>())
        .def(
            "reset",
            [](ProgressState& s, std::int64_t total) { planekit::progress::reset_head(s, total); },
            py::arg("total"));
    planekit::bind_progress_head(progress_class);
    // Progress is a second name for the same class object, not a separate type.
    m.attr("Progress") = progress_class;

    m.def("voxel_key", &voxel_key, py::arg("x"), py::arg("y"), py::arg("z"), py::arg("inv_s"));
    m.def("compute_voxel_hash", &compute_voxel_hash, py::arg("positive_coords"), py::arg("inv_s"));
    m.def("get_neighbor_inds_radius", &get_neighbor_inds_radius, py::arg("radius"),
          py::arg("query"), py::arg("voxel_size"), py::arg("voxel_hash"),
          py::arg("positive_coords"));
    // Only compute_pcd_features takes a progress object, and it defaults to None.
    m.def("compute_pcd_features", &compute_pcd_features, py::arg("radius"), py::arg("voxel_size"),
          py::arg("positive_coords"), py::arg("voxel_hash"), py::arg("progress") = py::none());
}

}  // namespace
}  // namespace features

PYBIND11_MODULE(features, m) { features::init_features_module(m); }
