/*
 * Computes each region's point count, centroid, covariance eigenvalues, plane normal and planarity
 * score, and tests regions for planarity. compute_region_geometry first maps every point to a
 * region index. It then makes two passes over the points: the first sums coordinates to get
 * centroids, and the second sums outer products of offsets from those finished centroids.
 * finish_region turns each scatter sum into a covariance matrix and solves it for the eigenvalues
 * and normal.
 */
#include "ostravin/region_geometry.hpp"

#include <Eigen/Eigenvalues>
#include <array>
#include <cmath>

namespace ostravin {

namespace {

/// Region index of every point (-1 when it belongs to none). Consecutive
/// points usually share a label, so the last lookup is reused.
std::vector<std::int32_t> point_regions(const std::vector<std::int32_t>& labels,
                                        const RegionIndexMap& region_index) {
    std::vector<std::int32_t> regions(labels.size(), -1);
    std::int32_t last_label = -1;
    std::int32_t last_region = -1;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::int32_t label = labels[i];
        if (label < 0) continue;
        if (label != last_label) {
            const auto it = region_index.find(label);
            last_label = label;
            // A label missing from the map caches -1, so later points with that label skip the
            // lookup. Example: labels [7, 7, -1, 7, 3] with map {3:0, 7:1} give [1, 1, -1, 1, 0].
            // The third 7 needs no lookup, because the skipped -1 left last_label at 7.
            last_region = (it == region_index.end()) ? -1 : it->second;
        }
        regions[i] = last_region;
    }
    return regions;
}

/// Upper triangle of a symmetric 3x3 sum: xx, xy, xz, yy, yz, zz. The two
/// products d_i*d_j and d_j*d_i are the same float, so one copy suffices.
using SymmetricSum = std::array<float, 6>;

void finish_region(RegionGeometry& g, const SymmetricSum& scatter, float n) {
    Eigen::Matrix3f cov;
    cov << scatter[0], scatter[1], scatter[2],  //
        scatter[1], scatter[3], scatter[4],     //
        scatter[2], scatter[4], scatter[5];
    // Callers skip empty regions, so n is at least 1. Dividing the scatter by n gives the
    // population covariance.
    cov /= n;
    // The iterative path (compute), not the closed-form 3x3 one.
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.compute(cov, Eigen::ComputeEigenvectors);
    // On failure the record keeps its default normal and eigenvalues and stays invalid, so the
    // merge test rejects it.
    if (solver.info() != Eigen::Success) return;
    const Eigen::Vector3f values = solver.eigenvalues();
    g.eigenvalues = {values.x(), values.y(), values.z()};
    // Eigen returns eigenvalues in ascending order, so column 0 is the direction of least spread:
    // the plane normal.
    const Eigen::Vector3f v = solver.eigenvectors().col(0);
    const float length_sq = (v.z() * v.z() + v.y() * v.y()) + v.x() * v.x();
    if (length_sq > 0.0f) {
        const float length = std::sqrt(length_sq);
        g.normal = {v.x() / length, v.y() / length, v.z() / length};
    } else {
        g.normal = {v.x(), v.y(), v.z()};
    }
    g.planarity = planarity_from_eigenvalues(g.eigenvalues);
    // NaN or infinite coordinates flow into the covariance and the eigen results, so they clear
    // valid here instead of reaching the merge test.
    g.valid = std::isfinite(g.planarity) && std::isfinite(g.normal[0]) &&
              std::isfinite(g.normal[1]) && std::isfinite(g.normal[2]) && g.point_count != 0;
}

}  // namespace

std::vector<RegionGeometry> compute_region_geometry(const planekit::PointCloud& cloud,
                                                    const std::vector<std::int32_t>& labels,
                                                    const std::vector<std::int32_t>& region_labels,
                                                    const RegionIndexMap& region_index) {
    const std::size_t region_count = region_labels.size();
    const std::vector<std::int32_t> regions = point_regions(labels, region_index);
    std::vector<RegionGeometry> out(region_count);
    // Regions that receive no points keep every other default, including valid false.
    for (std::size_t r = 0; r < region_count; ++r) out[r].label = region_labels[r];

    // Each region's accumulator sees its points in ascending index order, as a
    // per-region member list would give them, without storing the lists.
    std::vector<planekit::Vec3f> sums(region_count, planekit::Vec3f{0.0f, 0.0f, 0.0f});
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const std::int32_t r = regions[i];
        if (r < 0) continue;
        const planekit::Vec3f& p = cloud.points[i];
        planekit::Vec3f& s = sums[static_cast<std::size_t>(r)];
        s[0] += p[0];
        s[1] += p[1];
        s[2] += p[2];
        out[static_cast<std::size_t>(r)].point_count += 1;
    }
    for (std::size_t r = 0; r < region_count; ++r) {
        RegionGeometry& g = out[r];
        if (g.point_count == 0) continue;
        const float n = static_cast<float>(g.point_count);
        g.centroid = {sums[r][0] / n, sums[r][1] / n, sums[r][2] / n};
    }

    // This pass needs the finished centroids, which is why it cannot be fused with the first one.
    std::vector<SymmetricSum> scatter(region_count, SymmetricSum{});
    for (std::size_t i = 0; i < regions.size(); ++i) {
        const std::int32_t r = regions[i];
        if (r < 0) continue;
        const planekit::Vec3f& p = cloud.points[i];
        const planekit::Vec3f& c = out[static_cast<std::size_t>(r)].centroid;
        const float dx = p[0] - c[0];
        const float dy = p[1] - c[1];
        const float dz = p[2] - c[2];
        SymmetricSum& s = scatter[static_cast<std::size_t>(r)];
        s[0] += dx * dx;
        s[1] += dx * dy;
        s[2] += dx * dz;
        s[3] += dy * dy;
        s[4] += dy * dz;
        s[5] += dz * dz;
    }
    // Regions with zero points are skipped, so finish_region never divides by zero.
    for (std::size_t r = 0; r < region_count; ++r) {
        RegionGeometry& g = out[r];
        if (g.point_count == 0) continue;
        finish_region(g, scatter[r], static_cast<float>(g.point_count));
    }
    return out;
}

float planarity_from_eigenvalues(const planekit::Vec3f& eigenvalues) {
    const float sum = (eigenvalues[0] + eigenvalues[1]) + eigenvalues[2];
    // Identical points give eigenvalues near zero; their sum falls at or below 1e-8, and the score
    // is 0 rather than a division by almost nothing.
    if (sum <= 1e-8f) return 0.0f;
    // Example: eigenvalues (0.01, 1, 2) sum to 3.01, giving 1 - 0.0033 ≈ 0.9967. A line with
    // eigenvalues (0, 0, 1) also scores 1.
    const float score = 1.0f - eigenvalues[0] / sum;
    // Also maps NaN (from a NaN sum) to 0.
    return (score > 0.0f) ? score : 0.0f;
}

// The comparison has the form "planarity at least threshold", so a NaN threshold fails every
// region. passes_merge_test writes its test as "threshold above", so there a NaN threshold fails
// no pair.
bool is_planar_region(const RegionGeometry& region, const OstravinParams& params) {
    return region.valid &&
           static_cast<std::int32_t>(region.point_count) >= params.min_region_size &&
           region.planarity >= params.planarity_threshold;
}

}  // namespace ostravin
