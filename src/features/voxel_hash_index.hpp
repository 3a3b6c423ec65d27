#pragma once
/// The voxel hash that the features module hands to Python, and its build.

#include <cstdint>

#include "common/voxel_cell_map.hpp"

namespace features {

/// Owned by one Python `VoxelHash` object; filled once by compute_voxel_hash
/// and read-only afterwards, so any number of threads may query it.
struct VoxelHashIndex {
    planekit::VoxelCellMap map;
};

/// Files rows 0 .. n_rows-1 of `coords` (n_rows x 3 float32, row-major, read
/// only during the call) under compute_voxel_coord(row, inv_s). Cells are
/// stored in coordinate order, which bounds the cost of queries whose search
/// box is larger than the map. Throws std::runtime_error "positive_coords has
/// more than 4294967295 rows" before reading anything; std::bad_alloc when
/// memory runs out. Runs on the calling thread.
planekit::VoxelCellMap build_voxel_hash_map(const float* coords, std::uint64_t n_rows, float inv_s);

/// The cell hash of compute_voxel_coord((x, y, z), inv_s).
std::uint64_t voxel_key(float x, float y, float z, float inv_s) noexcept;

}  // namespace features
