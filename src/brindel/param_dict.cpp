/*
 * Builds BrindelParams from the Python params dict: each key falls back to the field's default
 * when it is absent, and clamping runs only once, after every key has been read.
 */
#include "brindel/param_dict.hpp"

#include "common/dict_readers.hpp"

namespace brindel {

using planekit::dict_get_float;
using planekit::dict_get_size;
using planekit::dict_get_u32;

BrindelParams parse_params(pybind11::handle params) {
    BrindelParams p;
    p.epsilon = dict_get_float(params, "epsilon", p.epsilon);
    p.min_points = dict_get_size(params, "min_points", p.min_points);
    p.normal_threshold_deg = dict_get_float(params, "normal_threshold_deg", p.normal_threshold_deg);
    p.cluster_epsilon = dict_get_float(params, "cluster_epsilon", p.cluster_epsilon);
    p.probability = dict_get_float(params, "probability", p.probability);
    p.max_iterations_per_plane =
        dict_get_size(params, "max_iterations_per_plane", p.max_iterations_per_plane);
    p.seed = dict_get_u32(params, "seed", p.seed);
    // Clamping comes last, so a given min_points of 0 comes back as 3.
    clamp_params(p);
    return p;
}

}  // namespace brindel
