#include "brindel/extraction.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <utility>

#include "common/bounded_draw.hpp"
#include "common/finite_xyz.hpp"

namespace brindel {

namespace {

constexpr std::uint64_t kUnbounded = std::numeric_limits<std::uint64_t>::max();
// Points scanned between two checks of whether a candidate can still win.
constexpr std::size_t kScanBlock = 4096;

/// The plane test of every point: not farther than eps (NaN passes) and, with
/// normals, |n . N| not below cos_thr (NaN passes). The operation order is
/// fixed so that candidates, scans and refits agree to the last bit.
struct InlierTest {
    float a, b, c, d, eps, cos_thr;

    InlierTest(const BrindelPlane& plane, float eps_, float cos_thr_)
        : a(plane.normal[0]),
          b(plane.normal[1]),
          c(plane.normal[2]),
          d(plane.d),
          eps(eps_),
          cos_thr(cos_thr_) {}

    bool near(float x, float y, float z) const {
        return !(std::fabs(((a * x + b * y) + c * z) + d) > eps);
    }
    bool aligned(float nx, float ny, float nz) const {
        return !(std::fabs((a * nx + b * ny) + c * nz) < cos_thr);
    }
};

/// Inlier count of `test` over the active points, exact whenever it exceeds
/// `to_beat`; the scan gives up (returning a value not above `to_beat`) once
/// the points left cannot lift the count past it. Branch-free inner loop over
/// the contiguous columns.
template <bool kWithNormals>
std::size_t count_inliers_beyond(const ActivePoints& active, const InlierTest& test,
                                 std::size_t to_beat) {
    const std::size_t n = active.size();
    const float* x = active.x.data();
    const float* y = active.y.data();
    const float* z = active.z.data();
    const float* nx = active.nx.data();
    const float* ny = active.ny.data();
    const float* nz = active.nz.data();
    const InlierTest t = test;
    std::size_t count = 0;
    for (std::size_t start = 0; start < n; start += kScanBlock) {
        const std::size_t end = std::min(n, start + kScanBlock);
        std::uint32_t block_count = 0;
        for (std::size_t i = start; i < end; ++i) {
            bool in = t.near(x[i], y[i], z[i]);
            if constexpr (kWithNormals) in = in & t.aligned(nx[i], ny[i], nz[i]);
            block_count += static_cast<std::uint32_t>(in);
        }
        count += block_count;
        if (count + (n - end) <= to_beat) return count;
    }
    return count;
}

/// The point indices of the inliers of `test`, in active order.
void collect_inliers(const ActivePoints& active, const InlierTest& test, bool with_normals,
                     std::vector<std::uint64_t>& out) {
    out.clear();
    for (std::size_t i = 0; i < active.size(); ++i) {
        if (!test.near(active.x[i], active.y[i], active.z[i])) continue;
        if (with_normals && !test.aligned(active.nx[i], active.ny[i], active.nz[i])) continue;
        out.push_back(active.index[i]);
    }
}

/// Every point with finite coordinates, in index order. A point with a NaN or
/// infinite coordinate can lie on no plane: drawn into a sample it would give
/// a NaN plane, and its NaN plane distance would pass the inlier test of every
/// candidate. It is left out from the start, so it is never drawn, counted or
/// labelled, and a cloud with such rows samples exactly as the same cloud
/// without them.
void load_active_points(const PointCloud& cloud, ActivePoints& active) {
    const std::size_t num_points = cloud.points.size();
    const bool with_normals = !cloud.normals.empty();
    active.resize(num_points, with_normals);
    std::size_t n = 0;
    for (std::size_t i = 0; i < num_points; ++i) {
        const Vec3f& p = cloud.points[i];
        if (!planekit::finite_xyz(p)) continue;
        active.index[n] = i;
        active.x[n] = p[0];
        active.y[n] = p[1];
        active.z[n] = p[2];
        if (with_normals) {
            active.nx[n] = cloud.normals[i][0];
            active.ny[n] = cloud.normals[i][1];
            active.nz[n] = cloud.normals[i][2];
        }
        ++n;
    }
    active.resize(n, with_normals);
}

/// Drops the points that now have a label, keeping the order of the rest.
void drop_labelled_points(const std::vector<std::int32_t>& labels, ActivePoints& active) {
    const bool with_normals = !active.nx.empty();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < active.size(); ++i) {
        if (labels[active.index[i]] >= 0) continue;
        active.index[kept] = active.index[i];
        active.x[kept] = active.x[i];
        active.y[kept] = active.y[i];
        active.z[kept] = active.z[i];
        if (with_normals) {
            active.nx[kept] = active.nx[i];
            active.ny[kept] = active.ny[i];
            active.nz[kept] = active.nz[i];
        }
        ++kept;
    }
    active.resize(kept, with_normals);
}

std::string searching_stage(std::size_t planes_found) {
    return "Searching plane " + std::to_string(planes_found + 1) + "...";
}

}  // namespace

void ActivePoints::resize(std::size_t n, bool with_normals) {
    index.resize(n);
    x.resize(n);
    y.resize(n);
    z.resize(n);
    if (with_normals) {
        nx.resize(n);
        ny.resize(n);
        nz.resize(n);
    }
}

bool emit_ransac_runtime(const ReportContext& context, const std::string& stage,
                         std::uint64_t current_best_support, bool finished) {
    if (!context.callback) return true;
    BrindelRuntime snapshot;
    snapshot.stage = stage;
    snapshot.planes_found = context.result.planes.size();
    snapshot.active_points_remaining = context.active.size();
    snapshot.current_best_support = current_best_support;
    snapshot.done = context.assigned;
    snapshot.finished = finished;
    return context.callback(snapshot);
}

bool plane_from_three_points(const PointCloud& cloud, std::uint64_t a, std::uint64_t b,
                             std::uint64_t c, float cos_thr, BrindelPlane& candidate) {
    const Vec3f& p1 = cloud.points[a];
    const Vec3f& p2 = cloud.points[b];
    const Vec3f& p3 = cloud.points[c];
    const float ux = p2[0] - p1[0], uy = p2[1] - p1[1], uz = p2[2] - p1[2];
    const float vx = p3[0] - p1[0], vy = p3[1] - p1[1], vz = p3[2] - p1[2];
    const float cx = uy * vz - uz * vy;
    const float cy = uz * vx - ux * vz;
    const float cz = ux * vy - uy * vx;
    const float len = std::sqrt((cy * cy + cz * cz) + cx * cx);
    if (len < 1e-8f) return false;
    const Vec3f n{cx / len, cy / len, cz / len};
    if (!cloud.normals.empty()) {
        for (std::uint64_t s : {a, b, c}) {
            const Vec3f& ns = cloud.normals[s];
            if (std::fabs((n[0] * ns[0] + n[1] * ns[1]) + n[2] * ns[2]) < cos_thr) return false;
        }
    }
    const Vec3f centroid{((p1[0] + p2[0]) + p3[0]) / 3.0f, ((p1[1] + p2[1]) + p3[1]) / 3.0f,
                         ((p1[2] + p2[2]) + p3[2]) / 3.0f};
    const float d = plane_offset(n, centroid);
    // A NaN normal or offset (a cross product or centroid that overflowed)
    // would pass every inlier test and make the whole cloud one plane.
    if (!planekit::finite_xyz(n) || !std::isfinite(d)) return false;
    candidate.normal = n;
    candidate.centroid = centroid;
    candidate.d = d;
    candidate.indices.clear();
    return true;
}

std::uint64_t iteration_budget(std::uint64_t inliers, std::uint64_t active, float probability,
                               std::uint64_t max_iterations) {
    std::uint64_t raw = kUnbounded;
    if (inliers >= 3 && active >= 3 && inliers <= active) {
        const double w = static_cast<double>(inliers) / static_cast<double>(active);
        const double w3 = (w * w) * w;
        if (w3 >= 1.0) {
            raw = 1;
        } else if (w3 > 0.0) {
            double p = static_cast<double>(probability);
            if (p < 1e-9) p = 1e-9;  // comparisons let NaN through
            if (p > 0.999999) p = 0.999999;
            const double l = std::log1p(-w3);
            if (std::isfinite(l) && l < 0.0) {
                const double r = std::log(p) / l;
                if (!std::isfinite(r) || r < 1.0) {
                    raw = 1;
                } else {
                    const double up = std::ceil(r);
                    raw = (up >= 18446744073709551616.0) ? kUnbounded
                                                          : static_cast<std::uint64_t>(up);
                }
            }
        }
    }
    return std::min(raw, max_iterations);
}

BrindelResult extract_planes(const PointCloud& cloud, const PointCloudKDTree& tree,
                             const BrindelParams& params, const RansacCallback& callback,
                             const StopRequested& stop_requested) {
    const std::size_t num_points = cloud.points.size();
    const bool with_normals = !cloud.normals.empty();
    BrindelResult result;
    result.labels.assign(num_points, -1);
    ActivePoints active;
    load_active_points(cloud, active);
    std::uint64_t assigned = 0;
    const ReportContext context{callback, result, active, assigned};

    std::mt19937 gen(params.seed);
    const float eps = (params.epsilon > 1e-6f) ? params.epsilon : 1e-6f;
    const float cluster_radius = (params.cluster_epsilon > 0.0f) ? params.cluster_epsilon : eps;
    const float cos_thr = std::cos(params.normal_threshold_deg * 0.017453292f);
    const std::uint64_t max_iterations = params.max_iterations_per_plane;

    if (!emit_ransac_runtime(context, searching_stage(0), 0, false)) {
        result.cancelled = true;
        return result;
    }

    BrindelPlane candidate;
    BrindelPlane best;
    std::vector<std::uint64_t> best_inliers;
    best_inliers.reserve(active.size() / 4);
    InlierReachIndex reach_index(cloud, tree);
    while (active.size() >= params.min_points) {
        const std::uint64_t n = active.size();
        std::uint64_t k = 0;
        std::uint64_t budget = max_iterations;
        std::uint64_t best_count = 0;
        // Only counts matter while sampling; the best candidate's inlier list
        // is collected once, after the search, from the same plane values.
        while (k < budget || best_count < params.min_points) {
            ++k;
            const std::uint64_t ia = planekit::bounded_draw(gen, n);
            const std::uint64_t ib = planekit::bounded_draw(gen, n);
            const std::uint64_t ic = planekit::bounded_draw(gen, n);
            if (ia != ib && ia != ic && ib != ic &&
                plane_from_three_points(cloud, active.index[ia], active.index[ib],
                                        active.index[ic], cos_thr, candidate)) {
                const InlierTest test(candidate, eps, cos_thr);
                const std::size_t count =
                    with_normals ? count_inliers_beyond<true>(active, test, best_count)
                                 : count_inliers_beyond<false>(active, test, best_count);
                bool go_on = true;
                if (count > best_count) {
                    best_count = count;
                    best.normal = candidate.normal;
                    best.centroid = candidate.centroid;
                    best.d = candidate.d;
                    budget = iteration_budget(best_count, n, params.probability, max_iterations);
                    go_on = emit_ransac_runtime(context, searching_stage(result.planes.size()),
                                                best_count, false);
                } else if (k % 100 == 0) {
                    go_on = emit_ransac_runtime(context, searching_stage(result.planes.size()),
                                                best_count, false);
                }
                if (!go_on) {
                    result.cancelled = true;
                    return result;
                }
            } else if (k % 100 == 0 && stop_requested && stop_requested()) {
                result.cancelled = true;
                return result;
            }
            if (k >= max_iterations) break;
        }
        if (best_count < params.min_points) break;

        collect_inliers(active, InlierTest(best, eps, cos_thr), with_normals, best_inliers);
        const std::vector<std::uint64_t> component =
            largest_inlier_component(cloud, reach_index, best_inliers, cluster_radius);
        if (component.size() < params.min_points) break;
        BrindelPlane plane;
        if (!refit_plane(cloud, component, plane)) break;

        const auto plane_label = static_cast<std::int32_t>(result.planes.size());
        for (std::uint64_t i : component) result.labels[i] = plane_label;
        assigned += component.size();
        drop_labelled_points(result.labels, active);
        result.planes.push_back(std::move(plane));

        const std::string stage = "planes=" + std::to_string(result.planes.size()) +
                                  " | remaining=" + std::to_string(active.size());
        if (!emit_ransac_runtime(context, stage, 0, false)) {
            result.cancelled = true;
            return result;
        }
    }
    emit_ransac_runtime(context, "Done", 0, true);
    return result;
}

}  // namespace brindel
