#pragma once
/// The voxel cell of the features and subsampling modules and its hash: a cell
/// is three signed 64-bit indices, each the floor of a float32 coordinate times
/// a float32 inverse cell size, multiplied in double precision.

#include <cmath>
#include <cstdint>
#include <limits>

namespace planekit {

struct VoxelCoord {
    std::int64_t ix;
    std::int64_t iy;
    std::int64_t iz;
};

inline bool operator==(const VoxelCoord& a, const VoxelCoord& b) noexcept {
    return a.ix == b.ix && a.iy == b.iy && a.iz == b.iz;
}
inline bool operator!=(const VoxelCoord& a, const VoxelCoord& b) noexcept { return !(a == b); }

/// Lexicographic (ix, iy, iz): the order in which a search box visits cells.
inline bool operator<(const VoxelCoord& a, const VoxelCoord& b) noexcept {
    if (a.ix != b.ix) return a.ix < b.ix;
    if (a.iy != b.iy) return a.iy < b.iy;
    return a.iz < b.iz;
}

/// Signed 64-bit cell index of an already floored double. NaN and values
/// outside the int64 range become INT64_MIN (a plain cast would be undefined).
inline std::int64_t cell_index(double floored) noexcept {
    // 2^63 is exact in double; every double in [-2^63, 2^63) converts exactly.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(floored >= -kLimit && floored < kLimit)) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(floored);
}

/// Cell index of one coordinate: floor(double(value) * inv) converted as above.
/// `inv` is the double widening of a float32 inverse cell size.
inline std::int64_t axis_cell_index(float value, double inv) noexcept {
    return cell_index(std::floor(static_cast<double>(value) * inv));
}

/// The cell of a point (three float32 coordinates) for the inverse cell size
/// `inv` (the cell edge is 1 / inv). Any float values are accepted; NaN and
/// out-of-range products give INT64_MIN on their axis.
inline VoxelCoord compute_voxel_coord(const float* point, float inv) noexcept {
    const double inv_d = static_cast<double>(inv);
    return {axis_cell_index(point[0], inv_d), axis_cell_index(point[1], inv_d),
            axis_cell_index(point[2], inv_d)};
}

/// The splitmix64 output for state v (all arithmetic modulo 2^64).
inline std::uint64_t mix_voxel_index(std::int64_t index) noexcept {
    std::uint64_t z = static_cast<std::uint64_t>(index) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

/// mix(ix) xor (mix(iy) << 1) xor (mix(iz) << 2). The cell (0, 0, 0) hashes
/// to 0xaee358ae6151604d.
inline std::uint64_t hash_voxel_coord(const VoxelCoord& c) noexcept {
    return mix_voxel_index(c.ix) ^ (mix_voxel_index(c.iy) << 1) ^ (mix_voxel_index(c.iz) << 2);
}

struct VoxelCoordHash {
    std::uint64_t operator()(const VoxelCoord& c) const noexcept { return hash_voxel_coord(c); }
};

}  // namespace planekit
