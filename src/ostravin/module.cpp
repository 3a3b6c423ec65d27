// Python binding of the region-merging module.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstring>
#include <limits>
#include <stdexcept>

#include "common/initialised_instance.hpp"
#include "common/point_input.hpp"
#include "common/progress_binding.hpp"
#include "common/stage_text.hpp"
#include "ostravin/params_reader.hpp"
#include "ostravin/progress.hpp"
#include "ostravin/region_merge.hpp"

PLANEKIT_REFUSE_UNINITIALISED(ostravin::OstravinProgressState)

namespace py = pybind11;

namespace ostravin {
namespace {

using LabelArray = py::array_t<std::int32_t, py::array::c_style | py::array::forcecast>;
using planekit::LabelsAndInfo;

/// The record of a `_OstravinProgress` (or a Python subclass), or null for
/// None. Any other object, another module's progress included, fails with the
/// binding layer's cast error.
OstravinProgressState* progress_record(const py::object& progress) {
    if (progress.is_none()) return nullptr;
    return progress.cast<OstravinProgressState*>();
}

py::dict info_dict(const OstravinResult& r) {
    py::dict info;
    info["num_points"] = r.num_points;
    info["num_input_regions"] = r.num_input_regions;
    info["num_planar_regions"] = r.num_planar_regions;
    info["num_adjacency_pairs"] = r.num_adjacency_pairs;
    info["num_merge_candidates"] = r.num_merge_candidates;
    info["num_output_regions"] = r.num_output_regions;
    info["elapsed_seconds"] = r.elapsed_seconds;
    info["cancelled"] = r.cancelled;
    return info;
}

// Shapes are checked, points and labels copied, and params and progress read while the interpreter
// lock is held. The lock is dropped only around merge_regions, and the output array and info dict
// are built after it is taken back.
LabelsAndInfo merge_planar_regions(const planekit::FloatArray& coords, const LabelArray& labels,
                                   const py::dict& params, const py::object& progress) {
    const py::buffer_info coords_info = coords.request();
    const py::buffer_info labels_info = labels.request();
    // Region indices and counters are int32: refused before anything is copied.
    planekit::require_xyz_rows(coords_info, "coords", std::numeric_limits<std::int32_t>::max());
    // A single-column 2-D array is accepted like a 1-D one: shape (1000, 1) passes, while (1000,
    // 3) throws.
    const bool column = labels_info.ndim == 2 && labels_info.shape[1] == 1;
    if (labels_info.ndim != 1 && !column) {
        throw std::runtime_error("labels must be a (N,) or (N,1) int array");
    }
    // LabelArray forces C order and int32, so both accepted shapes hold shape[0] contiguous int32
    // values; this equal count is what lets the memcpy below read exactly n values.
    if (labels_info.shape[0] != coords_info.shape[0]) {
        throw std::runtime_error("labels length must match coords row count");
    }

    planekit::PointCloud cloud;
    planekit::load_points(coords, cloud);
    // Our own copy: the caller's array is never written, even when the
    // conversion handed us its buffer unchanged.
    const auto n = static_cast<std::size_t>(labels_info.shape[0]);
    std::vector<std::int32_t> label_values(n);
    if (n != 0) std::memcpy(label_values.data(), labels_info.ptr, n * sizeof(std::int32_t));

    const OstravinParams merge_params = read_params(params);
    // Both reads touch Python objects, so they must come before the lock is released. A
    // wrong-typed param or a foreign progress object throws here, before any merging starts.
    OstravinProgressState* record = progress_record(progress);

    std::vector<std::int32_t> merged;
    OstravinResult result;
    {
        // While the lock is released, other Python threads may run during the merge, including
        // ones that read the same progress object.
        py::gil_scoped_release release;
        result = merge_regions(cloud, label_values, merge_params, record);
        // Only the counters of result are read after this point, so moving its labels out is
        // harmless.
        merged = std::move(result.labels);
    }

    // The output is a fresh 1-D array with one label per point; a cancelled call fills it with the
    // input labels.
    py::array_t<std::int32_t> out(static_cast<py::ssize_t>(merged.size()));
    if (!merged.empty()) {
        std::memcpy(out.mutable_data(), merged.data(), merged.size() * sizeof(std::int32_t));
    }
    return py::make_tuple(out, info_dict(result));
}

void init_ostravin_module(py::module_& m) {
    m.doc() = "Planar region merging for instance fields";

    // module_local keeps this registration private to this extension, which is why progress
    // objects from other modules fail the cast in progress_record.
    py::class_<OstravinProgressState> progress_class(m, "_OstravinProgress", py::module_local());
    progress_class.def(py::init<>())
        .def(
            "reset", [](OstravinProgressState& s, std::int64_t total) { reset(s, total); },
            py::arg("total"));
    planekit::bind_progress_head(progress_class);
    progress_class.def("stage", [](OstravinProgressState& s) { return planekit::copy_stage(s); });
    m.attr("Progress") = progress_class;

    // With the defaults, an empty dict yields every default parameter and None runs the merge
    // without a progress record.
    m.def("merge_planar_regions", &merge_planar_regions, py::arg("coords"), py::arg("labels"),
          py::arg("params") = py::dict(), py::arg("progress") = py::none());
}

}  // namespace
}  // namespace ostravin

PYBIND11_MODULE(ostravin, m) { ostravin::init_ostravin_module(m); }
