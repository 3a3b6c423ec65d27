// Python binding of the region-growing module.

#include <pybind11/pybind11.h>

#include "common/point_input.hpp"
#include "common/progress_binding.hpp"
#include "quorlane/estimation.hpp"
#include "quorlane/progress.hpp"

namespace py = pybind11;

namespace quorlane {
namespace {

py::list chunk_statuses(ProgressState& state) {
    std::vector<ChunkStatusRow> rows;
    py::list result;
    // A busy mutex gives an empty list at once; the caller polls again.
    if (!try_copy_chunk_statuses(state, rows)) return result;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const ChunkStatusRow& r = rows[i];
        py::dict row;
        row["chunk"] = i;
        row["attempts"] = r.attempts;
        row["regions"] = r.regions;
        row["remaining"] = r.remaining;
        row["fail_rate"] = r.fail_rate;
        row["fail_threshold"] = r.fail_threshold;
        row["phase"] = static_cast<int>(r.phase);
        result.append(std::move(row));
    }
    return result;
}

// Runs entirely with the interpreter lock held (other Python threads wait):
// apart from the tree build its work is bounded by `sample_size`.
py::tuple estimate_parameters_binding(const planekit::FloatArray& coords, std::uint64_t sample_size,
                                      std::uint32_t seed) {
    planekit::PointCloud cloud;
    planekit::load_points(coords, cloud);
    const ParameterEstimate e = estimate_parameters(cloud, sample_size, seed);
    // An empty cloud measures nothing: "tau0" is then the int 0 and, as no
    // sample was drawn, there is no "seed".
    const bool empty = cloud.points.empty();
    py::dict info;
    info["sample_size_used"] = e.sample_size_used;
    info["tau0"] = empty ? py::object(py::int_(0)) : py::object(py::float_(e.tau0));
    info["base_spacing"] = e.base_spacing;
    info["estimate_seconds"] = e.estimate_seconds;
    if (!empty) info["seed"] = seed;
    return py::make_tuple(e.epsilon, e.tau, e.alpha_deg, std::move(info));
}

void init_quorlane_module(py::module_& m) {
    m.doc() = "Planar region growing module";

    py::class_<ProgressState> progress_class(m, "_QuorlaneProgress", py::module_local());
    progress_class.def(py::init<>())
        .def("reset", [](ProgressState& s, std::int64_t total) { reset(s, total); },
             py::arg("total"));
    planekit::bind_progress_head(progress_class);
    progress_class.def("chunk_statuses", &chunk_statuses);
    m.attr("Progress") = progress_class;

    m.def("estimate_parameters", &estimate_parameters_binding, py::arg("coords"), py::kw_only(),
          py::arg("sample_size") = std::uint64_t{50000}, py::arg("seed") = std::uint32_t{0});
}

}  // namespace
}  // namespace quorlane

PYBIND11_MODULE(quorlane, m) { quorlane::init_quorlane_module(m); }
