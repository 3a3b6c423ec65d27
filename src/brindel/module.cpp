// Python binding of the plane RANSAC module.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "brindel/param_dict.hpp"
#include "brindel/segmentation.hpp"
#include "common/initialised_instance.hpp"
#include "common/point_input.hpp"
#include "common/progress_binding.hpp"
#include "common/stage_text.hpp"

PLANEKIT_REFUSE_UNINITIALISED(brindel::ProgressState)

namespace py = pybind11;

namespace brindel {
namespace {

using planekit::FloatArray;
using planekit::LabelsAndInfo;

// Maps the mode string to a NormalSource. "use_existing" is accepted as a second spelling of
// "use_provided", and any other string, the empty one included, throws std::runtime_error, which
// pybind11 raises in Python as RuntimeError.
NormalSource settle_normal_mode(const std::string& normal_mode) {
    if (normal_mode == "compute") return NormalSource::kCompute;
    if (normal_mode == "use_provided" || normal_mode == "use_existing") {
        return NormalSource::kProvided;
    }
    throw std::runtime_error("normal_mode must be 'compute' or 'use_provided'");
}

// Reached only in the provided mode. A None `normals` throws; otherwise the array is converted to
// float, its shape is checked against the coordinate buffer, and it is loaded into the cloud.
void load_provided_normals(const FloatArray& coords, const py::object& normals,
                           PointCloud& cloud) {
    if (normals.is_none()) {
        throw std::runtime_error("normal_mode='use_provided' requires normals");
    }
    const FloatArray array = planekit::to_float_array(normals);
    planekit::require_normals_array(coords.request(), array.request());
    planekit::load_normals(array, cloud);
}

py::tuple vec3_tuple(const Vec3f& v) {
    return py::make_tuple(static_cast<double>(v[0]), static_cast<double>(v[1]),
                          static_cast<double>(v[2]));
}

// One dict per plane in result order, so entry k describes the points labelled k; "size" is the
// plane's index count.
py::list plane_dicts(const std::vector<BrindelPlane>& planes) {
    py::list list;
    for (const BrindelPlane& plane : planes) {
        py::dict entry;
        entry["centroid"] = vec3_tuple(plane.centroid);
        entry["normal"] = vec3_tuple(plane.normal);
        entry["d"] = static_cast<double>(plane.d);
        entry["size"] = plane.indices.size();
        list.append(std::move(entry));
    }
    return list;
}

// Loads the points, parses params and settles the normal mode before the tree is built, so a bad
// params dict or mode raises before any tree work. Normals are read only in the provided mode;
// with "compute" the `normals` argument is ignored. A given progress state is reset to the point
// count first.
LabelsAndInfo segment_planes(const FloatArray& coords, const py::object& normals,
                             const std::string& normal_mode, const py::dict& params,
                             ProgressState* progress) {
    // The KD-tree numbers points with 32-bit indices.
    planekit::require_xyz_rows(coords.request(), "coords",
                               std::numeric_limits<std::uint32_t>::max());
    PointCloud cloud;
    planekit::load_points(coords, cloud);
    const std::size_t num_points = cloud.points.size();
    const BrindelParams p = parse_params(params);
    if (progress != nullptr) reset(*progress, static_cast<std::int64_t>(num_points));
    const NormalSource source = settle_normal_mode(normal_mode);
    if (source == NormalSource::kProvided) load_provided_normals(coords, normals, cloud);
    const planekit::PointCloudKDTree tree = planekit::make_kdtree(cloud);

    BrindelResult result;
    // Timing starts after parsing and tree building, so elapsed_seconds covers the segmentation
    // plus the label copy and count below.
    const auto t0 = std::chrono::steady_clock::now();
    {
        // The interpreter lock is released only around the run, which is handed C++ objects alone;
        // the results become Python objects after the lock is taken back.
        py::gil_scoped_release release;
        result = run_plane_segmentation(cloud, tree, p, source, progress);
    }

    py::array_t<std::int32_t> labels(static_cast<py::ssize_t>(num_points));
    // The copy is skipped for an empty cloud, and it relies on result.labels holding exactly
    // num_points entries.
    if (num_points != 0) {
        std::memcpy(labels.mutable_data(), result.labels.data(),
                    num_points * sizeof(std::int32_t));
    }
    // Counts every negative label, that is, the points left in no plane.
    const auto num_unassigned = static_cast<std::size_t>(std::count_if(
        result.labels.begin(), result.labels.end(), [](std::int32_t l) { return l < 0; }));
    const auto t1 = std::chrono::steady_clock::now();
    const double elapsed =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count()) /
        1e9;

    py::dict info;
    info["num_points"] = num_points;
    info["num_planes"] = result.planes.size();
    info["num_unassigned"] = num_unassigned;
    info["elapsed_seconds"] = elapsed;
    // Reports a cancel taken either from the run's own result or from the progress state's flag,
    // when a progress object was passed.
    info["cancelled"] =
        result.cancelled || (progress != nullptr && planekit::progress::cancelled(*progress));
    info["planes"] = plane_dicts(result.planes);

    // Formatted on a fresh stream: default precision (six significant
    // digits) whatever state std::cout was left in.
    std::ostringstream line;
    line << "[brindel] Done in " << elapsed << "s";
    std::cout << line.str() << std::endl;
    return py::make_tuple(labels, info);
}

void init_brindel_module(py::module_& m) {
    m.doc() = "Plane-only RANSAC segmentation";

    // module_local keeps this binding private to the module, so another extension that binds the
    // same C++ type does not clash with it.
    py::class_<ProgressState> progress_class(m, "_BrindelProgress", py::module_local());
    progress_class.def(py::init<>())
        .def("reset", [](ProgressState& s, std::int64_t total) { reset(s, total); },
             py::arg("total"));
    planekit::bind_progress_head(progress_class);
    progress_class.def("stage", [](ProgressState& s) { return planekit::copy_stage(s); })
        .def("planes_found", [](ProgressState& s) { return planes_found(s); })
        .def("active_points_remaining", [](ProgressState& s) { return active_points_remaining(s); })
        .def("current_best_support", [](ProgressState& s) { return current_best_support(s); });
    m.attr("Progress") = progress_class;

    // normals may be passed positionally, and the rest are keyword-only; a None progress arrives
    // as a null pointer, which segment_planes checks before each use.
    m.def("segment_planes", &segment_planes, py::arg("coords"), py::arg("normals") = py::none(),
          py::kw_only(), py::arg("normal_mode") = "compute", py::arg("params") = py::dict(),
          py::arg("progress") = py::none());
}

}  // namespace
}  // namespace brindel

PYBIND11_MODULE(brindel, m) { brindel::init_brindel_module(m); }
