#pragma once
/// Parameters of region merging, with their defaults and clamps.

#include <cstdint>

namespace ostravin {

/// Read from the `params` dict in field order, then clamped by clamp_params.
struct OstravinParams {
    float neighbor_radius = 0.05f;  // contact distance; squared, it bounds the squared distance
    std::int32_t min_contact_points = 5;  // a close point pair counts twice
    float planarity_threshold = 0.6f;
    float normal_angle_deg = 10.0f;
    float plane_distance_threshold = 0.03f;
    std::int32_t min_region_size = 20;  // in points
};

/// Silent clamps. The floors of the radius and the plane distance also catch
/// NaN; the [0, 1] and [0, 90] ranges let NaN through (the merge test then
/// treats it as stated there).
void clamp_params(OstravinParams& p);

}  // namespace ostravin
