#pragma once
/// Plane extraction by three-point RANSAC: planes are pulled out of the cloud
/// one after another, each cut down to the largest connected component of its
/// inliers and refitted.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "brindel/component_search.hpp"
#include "brindel/params.hpp"
#include "brindel/plane_fit.hpp"
#include "brindel/progress.hpp"

namespace brindel {

/// labels[i] is the index in `planes` of point i's plane, -1 for none; plane
/// k's `indices` are exactly the points labelled k.
struct BrindelResult {
    std::vector<std::int32_t> labels;
    std::vector<BrindelPlane> planes;
    bool cancelled = false;
};

/// Progress callback: receives each report, answers true to go on.
using RansacCallback = std::function<bool(const BrindelRuntime&)>;

/// Asked, without a report, whether a stop was requested (see extract_planes).
using StopRequested = std::function<bool()>;

/// The points not yet in any plane, ascending by index, with their coordinates
/// (and normals, when the cloud has them) copied into contiguous columns so
/// the inlier scan streams through memory.
struct ActivePoints {
    std::vector<std::uint64_t> index;
    std::vector<float> x, y, z;
    std::vector<float> nx, ny, nz;  // empty when the cloud has no normals

    std::size_t size() const { return index.size(); }
    /// Resizes every column (the normal columns only `with_normals`).
    void resize(std::size_t n, bool with_normals);
};

/// What every report is filled from; references into the running extraction.
struct ReportContext {
    const RansacCallback& callback;
    const BrindelResult& result;
    const ActivePoints& active;
    const std::uint64_t& assigned;
};

/// Sends one report (planes found, active count and assigned count taken from
/// the context) and returns the callback's answer; true at once when the
/// callback is empty.
bool emit_ransac_runtime(const ReportContext& context, const std::string& stage,
                         std::uint64_t current_best_support, bool finished);

/// The candidate plane through points a, b, c (drawn in that order): unit
/// normal from (b - a) x (c - a), centroid the mean of the three, no indices.
/// Rejects (false) a cross product shorter than 1e-8 (or NaN), a normal or
/// offset that is not finite and, when the cloud has normals, a sample whose
/// |normal . plane normal| is below `cos_thr`.
bool plane_from_three_points(const PointCloud& cloud, std::uint64_t a, std::uint64_t b,
                             std::uint64_t c, float cos_thr, BrindelPlane& candidate);

/// Adaptive iteration budget after a new best of `inliers` out of `active`
/// points: the draws needed to meet an all-inlier sample with failure chance
/// `probability` (widened and limited to [1e-9, 0.999999]; NaN gives 1),
/// saturating, then capped at `max_iterations`.
std::uint64_t iteration_budget(std::uint64_t inliers, std::uint64_t active, float probability,
                               std::uint64_t max_iterations);

/// Runs the whole extraction on the calling thread. Only the points with
/// finite coordinates are active (sampled, counted and labelled); the others
/// keep label -1. `cloud.normals` is either empty (no normal tests) or holds
/// one normal per point; `tree` is built over all points of `cloud`; `params`
/// are already clamped. The callback is asked
/// at the start, at every new best, at every 100th iteration that did not
/// improve, and after each plane; a false answer stops the run at once with
/// `cancelled` set and the planes accepted so far. Every 100th iteration whose
/// sample gave no candidate (no report is made for those) asks
/// `stop_requested` instead, with the same effect: otherwise samples that are
/// all degenerate (identical or collinear points) under a huge iteration
/// budget could never be stopped. Throws only on allocation.
BrindelResult extract_planes(const PointCloud& cloud, const PointCloudKDTree& tree,
                             const BrindelParams& params, const RansacCallback& callback,
                             const StopRequested& stop_requested = {});

}  // namespace brindel
