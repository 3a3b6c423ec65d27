#include "quorlane/estimation.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <random>

#include "common/bounded_draw.hpp"

namespace quorlane {

namespace {

using planekit::NeighborList;
using planekit::PointCloud;
using planekit::PointCloudKDTree;
using planekit::Vec3f;

constexpr std::size_t kSpacingNeighbours = 8;  // the query point itself is the first
constexpr std::size_t kMinPlanarNeighbours = 6;
constexpr float kPlanarRatio = 3.0f;  // l1 / l0 at which a neighbourhood counts as planar
constexpr std::array<float, 8> kLadderFactors{1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f, 8.0f, 10.0f};
constexpr float kRadiusFloor = 1e-4f;
constexpr float kFallbackSpacing = 0.05f;
constexpr float kMinTau0 = 3.0f;
constexpr float kPi = 3.1415927f;

/// `value` raised to `floor` unless it is greater; NaN fails the test and so
/// becomes `floor` as well.
float at_least(float value, float floor) { return value > floor ? value : floor; }

/// Strict weak order for selection: ascending, NaN after every number, so a
/// NaN entry cannot break std::nth_element's preconditions.
bool rank_less(float a, float b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

/// Median 8th-neighbour distance over the sample (the point itself counts as
/// the first neighbour); a cloud with fewer than 8 points measures nothing.
float measure_base_spacing(const PointCloud& cloud, const PointCloudKDTree& tree,
                           const std::vector<std::uint64_t>& sample) {
    std::vector<float> spacings;
    spacings.reserve(sample.size());
    std::array<std::uint32_t, kSpacingNeighbours> indices;
    std::array<float, kSpacingNeighbours> dists_sq;
    for (std::uint64_t i : sample) {
        const std::size_t found = tree.knnSearch(cloud.points[i].data(), kSpacingNeighbours,
                                                 indices.data(), dists_sq.data());
        if (found == kSpacingNeighbours) spacings.push_back(std::sqrt(dists_sq.back()));
    }
    const float m = median(spacings);
    return m <= 0.0f ? kFallbackSpacing : m;
}

/// Whether the scatter of `neighbours` about `p` (not about their mean, not
/// divided by the count) has l1 >= 3 * max(l0, 1e-12).
bool looks_planar(const PointCloud& cloud, const Vec3f& p, const NeighborList& neighbours) {
    float sxx = 0.0f, sxy = 0.0f, sxz = 0.0f, syy = 0.0f, syz = 0.0f, szz = 0.0f;
    for (const auto& nb : neighbours) {
        const Vec3f& q = cloud.points[nb.first];
        const float dx = q[0] - p[0];
        const float dy = q[1] - p[1];
        const float dz = q[2] - p[2];
        sxx += dx * dx;
        sxy += dx * dy;
        sxz += dx * dz;
        syy += dy * dy;
        syz += dy * dz;
        szz += dz * dz;
    }
    Eigen::Matrix3f scatter;
    scatter << sxx, sxy, sxz, sxy, syy, syz, sxz, syz, szz;
    // The iterative path, as for normals. Its eigenvalues do not depend on
    // whether eigenvectors are accumulated, so they are skipped.
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.compute(scatter, Eigen::EigenvaluesOnly);
    const Eigen::Vector3f l = solver.eigenvalues();
    return l[1] / std::max(l[0], 1e-12f) >= kPlanarRatio;
}

using Ladder = std::array<float, kLadderFactors.size()>;

/// What the ladder climbs of the sample saw, kept so that the neighbour count
/// at epsilon is not searched again when epsilon is itself a rung (the usual
/// case: an odd sample's median is one chosen radius). Per sample point, in
/// sample order: the number of rungs searched (the chosen one included) and,
/// appended flat, the neighbour count found at each of those rungs.
struct LadderClimbs {
    std::vector<std::uint8_t> rungs_searched;
    std::vector<std::uint32_t> counts;  // fewer than 2^32 points, as the tree requires
};

/// The smallest rung at which the point's neighbourhood (at least six points)
/// looks planar; the last rung when none does. Records the climb in `climbs`.
float climb_ladder(const PointCloud& cloud, const PointCloudKDTree& tree, const Vec3f& p,
                   const Ladder& ladder, NeighborList& scratch, LadderClimbs& climbs) {
    for (std::size_t k = 0; k < ladder.size(); ++k) {
        planekit::radius_search(tree, p.data(), ladder[k], 0.0f, false, scratch);
        climbs.counts.push_back(static_cast<std::uint32_t>(scratch.size()));
        if (scratch.size() >= kMinPlanarNeighbours && looks_planar(cloud, p, scratch)) {
            climbs.rungs_searched.push_back(static_cast<std::uint8_t>(k + 1));
            return ladder[k];
        }
    }
    climbs.rungs_searched.push_back(static_cast<std::uint8_t>(ladder.size()));
    return ladder.back();
}

/// Neighbour count of every sample point at radius value `epsilon`, reusing
/// the climbs' counts where a point already searched a rung equal to it (an
/// exact search with the same radius value finds the same points).
std::vector<std::uint64_t> count_neighbours(const PointCloud& cloud, const PointCloudKDTree& tree,
                                            const std::vector<std::uint64_t>& sample, float epsilon,
                                            const Ladder& ladder, const LadderClimbs& climbs,
                                            NeighborList& scratch) {
    const auto epsilon_rung =
        static_cast<std::size_t>(std::find(ladder.begin(), ladder.end(), epsilon) - ladder.begin());
    std::vector<std::uint64_t> counts;
    counts.reserve(sample.size());
    std::size_t offset = 0;
    for (std::size_t s = 0; s < sample.size(); ++s) {
        const std::size_t searched = climbs.rungs_searched[s];
        if (epsilon_rung < searched) {
            counts.push_back(climbs.counts[offset + epsilon_rung]);
        } else {
            const Vec3f& p = cloud.points[sample[s]];
            planekit::radius_search(tree, p.data(), epsilon, 0.0f, false, scratch);
            counts.push_back(scratch.size());
        }
        offset += searched;
    }
    return counts;
}

}  // namespace

float median(std::vector<float>& values) {
    const std::size_t n = values.size();
    if (n == 0) return 0.0f;
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(values.begin(), mid, values.end(), rank_less);
    const float upper = *mid;
    if (n % 2 == 1) return upper;
    // After selection every entry before `mid` ranks at most `upper`, so the
    // rank just below it is their maximum.
    const float lower = *std::max_element(values.begin(), mid, rank_less);
    return (upper + lower) * 0.5f;
}

float median_of_counts(const std::vector<std::uint64_t>& counts) {
    std::vector<float> values(counts.begin(), counts.end());
    return median(values);
}

std::vector<std::uint64_t> shuffled_prefix(std::uint64_t n, std::uint64_t g, std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint64_t> prefix(static_cast<std::size_t>(g));
    for (std::uint64_t i = 0; i < g; ++i) prefix[i] = i;
    // Step i of the pass only touches entries i and j <= i, so entry i still
    // holds i when it is reached. Past the prefix a swap therefore writes i
    // into entry j, and only a j inside the prefix matters; every draw is
    // still taken so the generator advances exactly as in the full pass.
    for (std::uint64_t i = 1; i < n; ++i) {
        const std::uint64_t j = planekit::bounded_draw(gen, i + 1);
        if (i < g) {
            std::swap(prefix[i], prefix[j]);
        } else if (j < g) {
            prefix[j] = i;
        }
    }
    return prefix;
}

ParameterEstimate estimate_parameters(const PointCloud& cloud, std::uint64_t sample_size,
                                      std::uint32_t seed) {
    ParameterEstimate result;
    const std::uint64_t n = cloud.points.size();
    if (n == 0) return result;

    const auto t0 = std::chrono::steady_clock::now();
    const PointCloudKDTree tree = planekit::make_kdtree(cloud);
    const std::uint64_t g = std::max<std::uint64_t>(1, std::min(n, sample_size));
    const std::vector<std::uint64_t> sample = shuffled_prefix(n, g, seed);

    const float spacing = measure_base_spacing(cloud, tree, sample);
    Ladder ladder;
    for (std::size_t k = 0; k < ladder.size(); ++k) {
        ladder[k] = at_least(spacing * kLadderFactors[k], kRadiusFloor);
    }

    NeighborList scratch;
    LadderClimbs climbs;
    climbs.rungs_searched.reserve(sample.size());
    climbs.counts.reserve(sample.size());
    std::vector<float> chosen;
    chosen.reserve(sample.size());
    for (std::uint64_t i : sample) {
        chosen.push_back(climb_ladder(cloud, tree, cloud.points[i], ladder, scratch, climbs));
    }
    const float epsilon = at_least(median(chosen), kRadiusFloor);

    const std::vector<std::uint64_t> counts =
        count_neighbours(cloud, tree, sample, epsilon, ladder, climbs, scratch);
    const float tau0 = at_least(median_of_counts(counts), kMinTau0);
    const auto tau = static_cast<std::uint64_t>(std::round(tau0));
    const float c =
        std::clamp(1.0f - (static_cast<float>(tau) / std::max(tau0, 1.0f)) * 0.125f, -1.0f, 1.0f);

    result.epsilon = epsilon;
    result.tau = tau;
    result.alpha_deg = std::acos(c) * 180.0f / kPi;
    result.sample_size_used = g;
    result.tau0 = tau0;
    result.base_spacing = spacing;
    const auto elapsed = std::chrono::steady_clock::now() - t0;
    result.estimate_seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
        1e9;
    return result;
}

}  // namespace quorlane
