#include "ostravin/params.hpp"

#include <algorithm>

namespace ostravin {

void clamp_params(OstravinParams& p) {
    constexpr float kMinRadius = 1e-6f;
    // Written as "keep when at least the floor" so that NaN falls to the floor.
    p.neighbor_radius = (p.neighbor_radius >= kMinRadius) ? p.neighbor_radius : kMinRadius;
    p.min_contact_points = std::max<std::int32_t>(p.min_contact_points, 1);
    // std::clamp only compares, so NaN passes through unchanged.
    p.planarity_threshold = std::clamp(p.planarity_threshold, 0.0f, 1.0f);
    p.normal_angle_deg = std::clamp(p.normal_angle_deg, 0.0f, 90.0f);
    p.plane_distance_threshold =
        (p.plane_distance_threshold >= 0.0f) ? p.plane_distance_threshold : 0.0f;
    p.min_region_size = std::max<std::int32_t>(p.min_region_size, 1);
}

}  // namespace ostravin
