// Python binding of the region-growing module.

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/typing.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "common/dict_readers.hpp"
#include "common/initialised_instance.hpp"
#include "common/point_input.hpp"
#include "common/progress_binding.hpp"
#include "quorlane/estimation.hpp"
#include "quorlane/params.hpp"
#include "quorlane/progress.hpp"
#include "quorlane/seeded_grower.hpp"
#include "quorlane/segmentation.hpp"
#include "quorlane/spatial_order.hpp"

PLANEKIT_REFUSE_UNINITIALISED(quorlane::ProgressState)
PLANEKIT_REFUSE_UNINITIALISED(quorlane::SeededGrowerSession)

namespace py = pybind11;

namespace quorlane {
namespace {

using planekit::LabelsAndInfo;
// Return type spelled out for the signature text that help() shows.
using ParameterProposal = py::typing::Tuple<py::float_, py::int_, py::float_, py::dict>;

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
ParameterProposal estimate_parameters_binding(const planekit::FloatArray& coords,
                                              std::uint64_t sample_size, std::uint32_t seed) {
    // The KD-tree numbers points with 32-bit indices.
    planekit::require_xyz_rows(coords.request(), "coords",
                               std::numeric_limits<std::uint32_t>::max());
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

/// True for "compute"; false for the two provided-normals modes ("use_existing"
/// is the same as "use_provided"); any other text is refused.
bool computes_normals(const std::string& normal_mode) {
    if (normal_mode == "compute") return true;
    if (normal_mode == "use_provided" || normal_mode == "use_existing") return false;
    throw std::runtime_error("normal_mode must be 'compute' or 'use_provided'");
}

/// The caller's normals in a provided mode: None is refused, anything else is
/// converted as a float array (NumPy's own error when it cannot be), checked
/// against `coords` and copied into the point record.
void load_provided_normals(const planekit::FloatArray& coords, const py::object& normals,
                           planekit::PointCloud& cloud) {
    if (normals.is_none()) throw std::runtime_error("normal_mode='use_provided' requires normals");
    const planekit::FloatArray normals_array = planekit::to_float_array(normals);
    planekit::require_normals_array(coords.request(), normals_array.request());
    planekit::load_normals(normals_array, cloud);
}

/// Checks `coords` and copies it into `cloud`. Region growing numbers points
/// with 32-bit indices and reports them (SeededGrower) as int32, so a cloud of
/// more than 2^31 - 1 points is refused before anything is copied.
void load_cloud(const planekit::FloatArray& coords, planekit::PointCloud& cloud) {
    planekit::require_xyz_rows(coords.request(), "coords",
                               std::numeric_limits<std::int32_t>::max());
    planekit::load_points(coords, cloud);
}

std::unique_ptr<SeededGrowerSession> make_seeded_grower(const planekit::FloatArray& coords,
                                                        const py::object& normals,
                                                        const std::string& normal_mode,
                                                        const py::dict& params) {
    planekit::PointCloud cloud;
    load_cloud(coords, cloud);
    const QuorlaneParams parsed_params = parse_params(params);
    const bool compute_normals = computes_normals(normal_mode);
    if (!compute_normals) load_provided_normals(coords, normals, cloud);
    auto session = std::make_unique<SeededGrowerSession>(std::move(cloud), parsed_params);
    if (compute_normals) {
        py::gil_scoped_release release;
        session->estimate_normals();
    }
    return session;
}

LabelsAndInfo grow_region_from(const SeededGrowerSession& session, std::uint64_t seed_index) {
    if (seed_index >= session.size()) throw std::runtime_error("seed_index out of range");
    std::vector<std::uint32_t> points;
    {
        py::gil_scoped_release release;
        points = session.grow(seed_index);
    }
    py::array_t<std::int32_t> indices(static_cast<py::ssize_t>(points.size()));
    std::copy(points.begin(), points.end(), indices.mutable_data());
    py::dict info;
    info["seed_index"] = seed_index;
    info["num_points"] = points.size();
    info["accepted"] = !points.empty();
    return py::make_tuple(std::move(indices), std::move(info));
}

LabelsAndInfo segment_planar_regions(const planekit::FloatArray& coords, const py::object& normals,
                                     const std::string& normal_mode, const py::dict& params,
                                     const py::dict& chunking, const py::dict& merge,
                                     ProgressState* progress) {
    using Clock = std::chrono::steady_clock;
    planekit::PointCloud cloud;
    load_cloud(coords, cloud);
    const std::size_t num_points = cloud.points.size();
    const QuorlaneParams parsed_params = parse_params(params);
    const ChunkingConfig parsed_chunking = parse_chunking(chunking);
    const MergeConfig parsed_merge = parse_merge(merge);
    const bool local_reassign = planekit::dict_get_bool(params, "local_reassign_enabled", true);
    const bool global_reassign =
        planekit::dict_has(params, "global_reassign_enabled")
            ? planekit::dict_get_bool(params, "global_reassign_enabled", true)
            : planekit::dict_get_bool(params, "refine_unassigned", true);
    const SpatialOrder order(cloud.points);
    order.to_storage(cloud.points);
    const planekit::PointCloudKDTree tree = planekit::make_kdtree(cloud);
    const Clock::time_point start = Clock::now();

    const bool compute_normals = computes_normals(normal_mode);
    if (!compute_normals) {
        print_stage_line("[quorlane] Stage 1/6: using provided normals...");
        load_provided_normals(coords, normals, cloud);
        order.to_storage(cloud.normals);
    }

    SegmentationResult result;
    {
        py::gil_scoped_release release;
        result = segment_cloud({cloud, tree, parsed_params, parsed_chunking, parsed_merge,
                                compute_normals, local_reassign, global_reassign, progress});
        order.to_input(result.labels);
    }

    py::dict info;
    py::array_t<std::int32_t> labels(static_cast<py::ssize_t>(num_points));
    if (num_points != 0) {
        std::memcpy(labels.mutable_data(), result.labels.data(), num_points * sizeof(std::int32_t));
    }
    const double elapsed =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
        1e9;
    info["num_points"] = num_points;
    info["num_chunks"] = result.num_chunks;
    info["num_regions_pre_merge"] = result.num_regions_pre_merge;
    info["num_regions_post_merge"] = result.num_regions_post_merge;
    info["num_unassigned"] = result.num_unassigned;
    info["elapsed_seconds"] = elapsed;
    info["cancelled"] = progress != nullptr && planekit::progress::cancelled(*progress);
    std::ostringstream done;
    done << "[quorlane] Stage 6/6: done in " << elapsed << "s";
    print_stage_line(done.str());
    return py::make_tuple(std::move(labels), std::move(info));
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

    // One empty dict, made once, is the default of every dict argument; the
    // bodies only read it.
    const py::dict no_options;
    // The session is built with the lock released and may run the caller's
    // conversion code for `normals`: another __init__ can finish meanwhile.
    py::class_<SeededGrowerSession>(m, "SeededGrower")
        .def(
            "__init__",
            [](py::detail::value_and_holder& self, const planekit::FloatArray& coords,
               const py::object& normals, const std::string& normal_mode, const py::dict& params) {
                planekit::construct_once(self,
                                         make_seeded_grower(coords, normals, normal_mode, params));
            },
            py::detail::is_new_style_constructor(), py::arg("coords"),
            py::arg("normals") = py::none(), py::kw_only(), py::arg("normal_mode") = "compute",
            py::arg("params") = no_options)
        .def("grow", &grow_region_from, py::arg("seed_index"));

    m.def("estimate_parameters", &estimate_parameters_binding, py::arg("coords"), py::kw_only(),
          py::arg("sample_size") = std::uint64_t{50000}, py::arg("seed") = std::uint32_t{0});

    m.def("segment_planar_regions", &segment_planar_regions, py::arg("coords"),
          py::arg("normals") = py::none(), py::kw_only(), py::arg("normal_mode") = "compute",
          py::arg("params") = no_options, py::arg("chunking") = no_options,
          py::arg("merge") = no_options, py::arg("progress") = py::none());
}

}  // namespace
}  // namespace quorlane

PYBIND11_MODULE(quorlane, m) { quorlane::init_quorlane_module(m); }
