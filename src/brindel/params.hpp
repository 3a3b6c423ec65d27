#pragma once
/// Parameters of plane RANSAC with their defaults and clamps.

#include <cstdint>

namespace brindel {

/// Read from `params` in field order, then clamped by clamp_params.
struct BrindelParams {
    float epsilon = 0.03f;  // linear inlier distance; also the normals radius value (squared bound)
    std::uint64_t min_points = 100;
    float normal_threshold_deg = 25.0f;
    float cluster_epsilon = -1.0f;  // component radius value (squared bound); <= 0: use epsilon
    float probability = 0.01f;      // accepted chance of never drawing an all-inlier sample
    std::uint64_t max_iterations_per_plane = 5000;
    std::uint32_t seed = 0;
};

/// Silent clamps: epsilon floored at 1e-6 (NaN too), min_points at least 3,
/// normal_threshold_deg into [0, 89.9] and probability into [1e-6, 0.999999]
/// (NaN passes both), max_iterations_per_plane at least 100.
void clamp_params(BrindelParams& p);

}  // namespace brindel
