#pragma once
/// Proposal of region growing's `epsilon`, `tau` and `alpha_deg` from a seeded
/// random sample of a cloud: typical point spacing, the smallest planar radius
/// on a fixed ladder, and the neighbour count at that radius.

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace quorlane {

/// Result of `estimate_parameters`. The float fields are computed in 32-bit
/// floats and widened exactly. An empty cloud keeps these defaults
/// (`sample_size_used` 0 marks that case; a non-empty cloud samples >= 1 point).
struct ParameterEstimate {
    double epsilon = 0.03;  // radius value (bounds the squared distance), >= 1e-4
    std::uint64_t tau = 80;
    double alpha_deg = 29.0;
    std::uint64_t sample_size_used = 0;
    double tau0 = 0.0;          // unrounded median neighbour count, >= 3
    double base_spacing = 0.0;  // median 8th-neighbour distance, 0.05 when unmeasurable
    double estimate_seconds = 0.0;
};

/// Median of `values`: 0 for an empty list, the entry of rank floor(n/2) for
/// odd n, and the float mean of ranks n/2 - 1 and n/2 for even n. Found by
/// selection, so `values` is reordered. NaN entries rank above every number.
float median(std::vector<float>& values);

/// `median` of the counts, each converted to a 32-bit float first.
float median_of_counts(const std::vector<std::uint64_t>& counts);

/// The first `g` entries (g <= n) of the list 0 .. n-1 after a forward
/// Fisher-Yates pass: for i = 1 .. n-1, j = planekit::bounded_draw(i + 1) from
/// std::mt19937(seed), swap entries i and j. Both the generator and the draw
/// are fixed algorithms, so a seed gives the same sample on every platform.
/// Uses O(g) memory and n - 1 bounded draws.
std::vector<std::uint64_t> shuffled_prefix(std::uint64_t n, std::uint64_t g, std::uint32_t seed);

/// Estimates the parameters of `cloud` from min(N, sample_size) sampled points
/// (at least one). Builds its own KD-tree over all points; the cloud is only
/// read. Single-threaded, touches no Python object; "estimate_seconds" covers
/// the tree build and everything after it. An empty cloud returns the defaults
/// of ParameterEstimate at once.
ParameterEstimate estimate_parameters(const planekit::PointCloud& cloud, std::uint64_t sample_size,
                                      std::uint32_t seed);

}  // namespace quorlane
