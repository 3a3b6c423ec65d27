/*
 * Builds merge parameters from a Python dict: it starts from the struct defaults, overwrites each
 * field whose key is present, and then clamps the result.
 */
#include "ostravin/params_reader.hpp"

#include "common/dict_readers.hpp"

namespace ostravin {

using planekit::dict_get_float;
using planekit::dict_get_int;

OstravinParams read_params(pybind11::handle params) {
    OstravinParams p;
    p.neighbor_radius = dict_get_float(params, "neighbor_radius", p.neighbor_radius);
    p.min_contact_points = dict_get_int(params, "min_contact_points", p.min_contact_points);
    p.planarity_threshold = dict_get_float(params, "planarity_threshold", p.planarity_threshold);
    p.normal_angle_deg = dict_get_float(params, "normal_angle_deg", p.normal_angle_deg);
    p.plane_distance_threshold =
        dict_get_float(params, "plane_distance_threshold", p.plane_distance_threshold);
    p.min_region_size = dict_get_int(params, "min_region_size", p.min_region_size);
    // Clamping comes last, so out-of-range values from the caller are corrected silently rather
    // than rejected.
    clamp_params(p);
    return p;
}

}  // namespace ostravin
