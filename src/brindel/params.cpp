/*
 * Forces parsed parameters into usable ranges in place; for example, a min_points of 1 becomes 3
 * and a max_iterations_per_plane of 10 becomes 100.
 */
#include "brindel/params.hpp"

#include <algorithm>

#include "common/clamp.hpp"

namespace brindel {

using planekit::floor_or_nan;
using planekit::limit_keep_nan;

void clamp_params(BrindelParams& p) {
    p.epsilon = floor_or_nan(p.epsilon, 1e-6f);
    p.min_points = std::max<std::uint64_t>(p.min_points, 3);
    // A NaN threshold is kept as NaN here rather than limited.
    p.normal_threshold_deg = limit_keep_nan(p.normal_threshold_deg, 0.0f, 89.9f);
    p.probability = limit_keep_nan(p.probability, 1e-6f, 0.999999f);
    p.max_iterations_per_plane = std::max<std::uint64_t>(p.max_iterations_per_plane, 100);
}

}  // namespace brindel
