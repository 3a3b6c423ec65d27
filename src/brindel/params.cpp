#include "brindel/params.hpp"

#include <algorithm>

namespace brindel {

namespace {

/// Limits to [lo, hi]; NaN passes unchanged.
float limit(float v, float lo, float hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

}  // namespace

void clamp_params(BrindelParams& p) {
    // Written so that NaN fails the comparison and takes the floor.
    p.epsilon = (p.epsilon > 1e-6f) ? p.epsilon : 1e-6f;
    p.min_points = std::max<std::uint64_t>(p.min_points, 3);
    p.normal_threshold_deg = limit(p.normal_threshold_deg, 0.0f, 89.9f);
    p.probability = limit(p.probability, 1e-6f, 0.999999f);
    p.max_iterations_per_plane = std::max<std::uint64_t>(p.max_iterations_per_plane, 100);
}

}  // namespace brindel
