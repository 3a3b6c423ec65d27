#pragma once
/// Parameter records of region growing with their defaults and clamps.

#include <cstdint>
#include <string>

// The readers take Python dicts; the records themselves are plain, so the
// computing code includes this header without the binding layer.
namespace pybind11 {
class handle;
}

namespace quorlane {

/// Single-precision pi, as every degree/radian conversion of the module uses it.
inline constexpr float kPi = 3.1415927f;

inline float degrees_to_radians(float deg) { return (deg * kPi) / 180.0f; }
inline float radians_to_degrees(float rad) { return (rad * 180.0f) / kPi; }

/// Region-growing parameters, read from `params` in field order.
struct QuorlaneParams {
    float epsilon = 0.03f;  // radius value of every neighbour search (bounds the squared distance)
    float refit_multiplier = 2.0f;
    float epsilon_multiplier = 3.0f;  // plane-distance bound = epsilon * this
    float epsilon_multiplier_average = 1.5f;
    float search_radius_approx = 0.0f;
    std::uint64_t tau = 80;  // minimum region size in points
    std::uint64_t first_refit = 4;
    float alpha_deg = 0.4712389f;  // given in degrees, held in radians
    float confidence = 0.99f;      // read and kept; no computation uses it
    float max_dist_from_cent = 50.0f;
    bool oriented_normals = false;
    bool verbose = false;
    bool perform_cca = true;
    bool enable_seed_gating = true;
    std::uint64_t seed_min_neighbors = 10;
    float seed_planarity_min = 0.2f;
    float seed_scattering_max = 0.35f;
    std::uint64_t failrate_window = 64;
    float failrate_threshold = 0.9f;
};

/// Chunking options, read from `chunking` in field order.
struct ChunkingConfig {
    bool enabled = true;
    std::string mode = "auto";  // exactly "explicit" selects chunk_x/y/z
    std::uint64_t target_points_per_chunk = 250000;
    bool target_given = false;  // the caller's dict held target_points_per_chunk
    std::uint64_t chunk_x = 1;
    std::uint64_t chunk_y = 1;
    std::uint64_t chunk_z = 1;
    float overlap_factor = 3.0f;  // halo = epsilon * this
};

/// Cross-chunk reconciliation options, read from `merge` in field order.
struct MergeConfig {
    bool enabled = true;
    float angle_deg = 5.0f;
    float distance_factor = 3.0f;  // plane-distance bound = this * epsilon
};

/// Silent clamps, applied after every key has been read. NaN handling differs
/// per field: some floors catch NaN, the [a, b] ranges let it through.
void clamp_params(QuorlaneParams& p);
void clamp_chunking(ChunkingConfig& c);
void clamp_merge(MergeConfig& m);

/// Readers (interpreter lock held). A null handle gives all defaults; a value
/// of the wrong type throws the binding layer's cast error before anything is
/// clamped.
QuorlaneParams parse_params(pybind11::handle params);
ChunkingConfig parse_chunking(pybind11::handle chunking);
MergeConfig parse_merge(pybind11::handle merge);

}  // namespace quorlane
