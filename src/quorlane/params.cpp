/*
 * Reads three Python option dicts into QuorlaneParams, ChunkingConfig and MergeConfig. Each parse
 * starts from the struct's defaults, so a missing key keeps its default, and then runs its clamp
 * function on the result before returning it. The clamp functions pull each numeric field into a
 * bound range, so later stages see usable values whatever the caller passed.
 */
#include "quorlane/params.hpp"

#include <algorithm>
#include <cmath>

#include <pybind11/pybind11.h>

#include "common/clamp.hpp"
#include "common/dict_readers.hpp"

namespace quorlane {

using planekit::dict_get_bool;
using planekit::dict_get_float;
using planekit::dict_get_size;
using planekit::dict_get_string;

using planekit::floor_or_nan;
using planekit::limit_keep_nan;

// Applies only lower or two-sided bounds. Fields not named here, such as refit_multiplier,
// confidence and search_radius_approx, pass through as read.
void clamp_params(QuorlaneParams& p) {
    p.epsilon = floor_or_nan(p.epsilon, 1e-6f);
    p.epsilon_multiplier = floor_or_nan(p.epsilon_multiplier, 0.001f);
    // Integer counts use std::max, so a tau of 0 or 1 from the dict becomes 3, and 5 stays 5.
    p.tau = std::max<std::uint64_t>(p.tau, 3);
    p.max_dist_from_cent = floor_or_nan(p.max_dist_from_cent, 0.001f);
    p.seed_min_neighbors = std::max<std::uint64_t>(p.seed_min_neighbors, 3);
    p.seed_planarity_min = limit_keep_nan(p.seed_planarity_min, 0.0f, 1.0f);
    p.seed_scattering_max = limit_keep_nan(p.seed_scattering_max, 0.0f, 1.0f);
    // The fail-rate window is raised to at least 8 entries; the threshold on the next line is
    // bounded to [0.5, 0.999].
    p.failrate_window = std::max<std::uint64_t>(p.failrate_window, 8);
    p.failrate_threshold = limit_keep_nan(p.failrate_threshold, 0.5f, 0.999f);
}

void clamp_chunking(ChunkingConfig& c) {
    // Chunk counts and the per-chunk target are raised to at least 1, so a 0 from the dict becomes
    // 1 rather than an empty grid.
    c.target_points_per_chunk = std::max<std::uint64_t>(c.target_points_per_chunk, 1);
    c.chunk_x = std::max<std::uint64_t>(c.chunk_x, 1);
    c.chunk_y = std::max<std::uint64_t>(c.chunk_y, 1);
    c.chunk_z = std::max<std::uint64_t>(c.chunk_z, 1);
    c.overlap_factor = floor_or_nan(c.overlap_factor, 2.5f);
}

void clamp_merge(MergeConfig& m) {
    m.angle_deg = limit_keep_nan(m.angle_deg, 0.0f, 90.0f);
    m.distance_factor = floor_or_nan(m.distance_factor, 0.0f);
}

QuorlaneParams parse_params(pybind11::handle params) {
    QuorlaneParams p;
    p.epsilon = dict_get_float(params, "epsilon", p.epsilon);
    p.refit_multiplier = dict_get_float(params, "refit_multiplier", p.refit_multiplier);
    p.epsilon_multiplier = dict_get_float(params, "epsilon_multiplier", p.epsilon_multiplier);
    p.epsilon_multiplier_average =
        dict_get_float(params, "epsilon_multiplier_average", p.epsilon_multiplier_average);
    p.search_radius_approx =
        dict_get_float(params, "search_radius_approx", p.search_radius_approx);
    p.tau = dict_get_size(params, "tau", p.tau);
    p.first_refit = dict_get_size(params, "first_refit", p.first_refit);
    // The default is stored in radians, so it is turned into degrees for the lookup. An absent key
    // then comes back to radians, and a given value such as 10 is read as 10 degrees.
    p.alpha_deg = degrees_to_radians(
        dict_get_float(params, "alpha_deg", radians_to_degrees(p.alpha_deg)));
    p.confidence = dict_get_float(params, "confidence", p.confidence);
    p.max_dist_from_cent = dict_get_float(params, "max_dist_from_cent", p.max_dist_from_cent);
    p.oriented_normals = dict_get_bool(params, "oriented_normals", p.oriented_normals);
    p.verbose = dict_get_bool(params, "verbose", p.verbose);
    p.perform_cca = dict_get_bool(params, "perform_cca", p.perform_cca);
    p.enable_seed_gating = dict_get_bool(params, "enable_seed_gating", p.enable_seed_gating);
    p.seed_min_neighbors = dict_get_size(params, "seed_min_neighbors", p.seed_min_neighbors);
    p.seed_planarity_min = dict_get_float(params, "seed_planarity_min", p.seed_planarity_min);
    p.seed_scattering_max = dict_get_float(params, "seed_scattering_max", p.seed_scattering_max);
    p.failrate_window = dict_get_size(params, "failrate_window", p.failrate_window);
    p.failrate_threshold = dict_get_float(params, "failrate_threshold", p.failrate_threshold);
    // Clamping runs after every key is read, so each bound applies to the final value, whether it
    // came from the dict or the default.
    clamp_params(p);
    return p;
}

ChunkingConfig parse_chunking(pybind11::handle chunking) {
    ChunkingConfig c;
    c.enabled = dict_get_bool(chunking, "enabled", c.enabled);
    c.mode = dict_get_string(chunking, "mode", c.mode);
    c.target_points_per_chunk =
        dict_get_size(chunking, "target_points_per_chunk", c.target_points_per_chunk);
    // Records whether the caller named the target explicitly, which a value equal to the default
    // cannot show. The truth test of `chunking` comes first, so a null handle is never borrowed as
    // a dict.
    c.target_given =
        chunking && planekit::dict_has(pybind11::reinterpret_borrow<pybind11::dict>(chunking),
                                       "target_points_per_chunk");
    c.chunk_x = dict_get_size(chunking, "chunk_x", c.chunk_x);
    c.chunk_y = dict_get_size(chunking, "chunk_y", c.chunk_y);
    c.chunk_z = dict_get_size(chunking, "chunk_z", c.chunk_z);
    c.overlap_factor = dict_get_float(chunking, "overlap_factor", c.overlap_factor);
    clamp_chunking(c);
    return c;
}

MergeConfig parse_merge(pybind11::handle merge) {
    MergeConfig m;
    m.enabled = dict_get_bool(merge, "enabled", m.enabled);
    m.angle_deg = dict_get_float(merge, "angle_deg", m.angle_deg);
    m.distance_factor = dict_get_float(merge, "distance_factor", m.distance_factor);
    clamp_merge(m);
    return m;
}

}  // namespace quorlane
