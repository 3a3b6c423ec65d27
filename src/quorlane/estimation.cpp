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

/// Scatter about a query point: the sum of d d^T over the offsets d = q - p
/// (not about the mean, not divided by the count), upper triangle, in float.
struct Scatter {
    float xx = 0.0f, xy = 0.0f, xz = 0.0f, yy = 0.0f, yz = 0.0f, zz = 0.0f;

    void add(const Vec3f& p, const Vec3f& q) {
        const float dx = q[0] - p[0];
        const float dy = q[1] - p[1];
        const float dz = q[2] - p[2];
        xx += dx * dx;
        xy += dx * dy;
        xz += dx * dz;
        yy += dy * dy;
        yz += dy * dz;
        zz += dz * dz;
    }

    Scatter& operator+=(const Scatter& o) {
        xx += o.xx;
        xy += o.xy;
        xz += o.xz;
        yy += o.yy;
        yz += o.yz;
        zz += o.zz;
        return *this;
    }
};

/// Whether the eigenvalues l0 <= l1 <= l2 of `s` have l1 >= 3 * max(l0, 1e-12).
bool looks_planar(const Scatter& s) {
    Eigen::Matrix3f m;
    m << s.xx, s.xy, s.xz, s.xy, s.yy, s.yz, s.xz, s.yz, s.zz;
    // The iterative path, as for normals. Its eigenvalues do not depend on
    // whether eigenvectors are accumulated, so they are skipped.
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.compute(m, Eigen::EigenvaluesOnly);
    const Eigen::Vector3f l = solver.eigenvalues();
    return l[1] / std::max(l[0], 1e-12f) >= kPlanarRatio;
}

using Ladder = std::array<float, kLadderFactors.size()>;

/// What the ladder climbs of the sample saw, kept so that the neighbour count
/// at epsilon is not searched again when epsilon is itself a rung (the usual
/// case: an odd sample's median is one chosen radius). Per sample point, in
/// sample order: the number of leading rungs whose count is known and,
/// appended flat, the neighbour count at each of them.
struct LadderClimbs {
    std::vector<std::uint8_t> rungs_counted;
    std::vector<std::uint32_t> counts;  // fewer than 2^32 points, as the tree requires
};

/// The rungs actually searched while climbing; the rungs between two of them
/// are read off the later search. Chosen so that no pass costs much more
/// than searching rung by rung, and a point that never passes (searched at
/// the largest radius anyway) costs about half as much.
constexpr std::array<std::size_t, 3> kSearchedRungs{0, 3, kLadderFactors.size() - 1};

/// The smallest rung whose neighbourhood of `p` (at least six points, p
/// included) looks planar; the last rung when none does. Records the counts
/// of the rungs it examined in `climbs`.
///
/// A search at rung `last` also finds every smaller neighbourhood: each point
/// not seen by the previous search goes into the bucket of the smallest rung
/// whose radius value its squared distance is below, and rung k sees the
/// buckets up to k, exactly the points a search at rung k finds. Only the
/// summation order of the scatter differs from searching every rung.
float climb_ladder(const PointCloud& cloud, const PointCloudKDTree& tree, const Vec3f& p,
                   const Ladder& ladder, NeighborList& scratch, LadderClimbs& climbs) {
    std::array<Scatter, kLadderFactors.size()> buckets;
    std::array<std::uint32_t, kLadderFactors.size()> bucket_sizes;
    Scatter within;
    std::uint32_t count = 0;
    std::size_t first = 0;
    for (std::size_t last : kSearchedRungs) {
        std::fill(buckets.begin() + first, buckets.begin() + last + 1, Scatter{});
        std::fill(bucket_sizes.begin() + first, bucket_sizes.begin() + last + 1, 0u);
        planekit::radius_search(tree, p.data(), ladder[last], 0.0f, false, scratch);
        for (const auto& nb : scratch) {
            if (first > 0 && nb.second < ladder[first - 1]) continue;  // counted already
            std::size_t k = first;
            while (k < last && !(nb.second < ladder[k])) ++k;
            buckets[k].add(p, cloud.points[nb.first]);
            ++bucket_sizes[k];
        }
        for (std::size_t k = first; k <= last; ++k) {
            within += buckets[k];
            count += bucket_sizes[k];
            climbs.counts.push_back(count);
            if (count >= kMinPlanarNeighbours && looks_planar(within)) {
                climbs.rungs_counted.push_back(static_cast<std::uint8_t>(k + 1));
                return ladder[k];
            }
        }
        first = last + 1;
    }
    climbs.rungs_counted.push_back(static_cast<std::uint8_t>(ladder.size()));
    return ladder.back();
}

/// Neighbour count of every sample point at radius value `epsilon`, reusing
/// the climbs' counts where a point already counted a rung equal to it (an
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
        const std::size_t counted = climbs.rungs_counted[s];
        if (epsilon_rung < counted) {
            counts.push_back(climbs.counts[offset + epsilon_rung]);
        } else {
            const Vec3f& p = cloud.points[sample[s]];
            planekit::radius_search(tree, p.data(), epsilon, 0.0f, false, scratch);
            counts.push_back(scratch.size());
        }
        offset += counted;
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
    climbs.rungs_counted.reserve(sample.size());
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
