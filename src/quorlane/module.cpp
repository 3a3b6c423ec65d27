// Python binding of the region-growing module.

#include <pybind11/pybind11.h>

#include "common/progress_binding.hpp"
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

void init_quorlane_module(py::module_& m) {
    m.doc() = "Planar region growing module";

    py::class_<ProgressState> progress_class(m, "_QuorlaneProgress", py::module_local());
    progress_class.def(py::init<>())
        .def("reset", [](ProgressState& s, std::int64_t total) { reset(s, total); },
             py::arg("total"));
    planekit::bind_progress_head(progress_class);
    progress_class.def("chunk_statuses", &chunk_statuses);
    m.attr("Progress") = progress_class;
}

}  // namespace
}  // namespace quorlane

PYBIND11_MODULE(quorlane, m) { quorlane::init_quorlane_module(m); }
