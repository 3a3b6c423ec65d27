/*
 * Builds the voxel cell map and computes the per-point cell hash, delegating both to planekit. The
 * map uses coordinate cell order, and its errors name positive_coords.
 */
#include "features/voxel_hash_index.hpp"

namespace features {

planekit::VoxelCellMap build_voxel_hash_map(const float* coords, std::uint64_t n_rows,
                                            float inv_s) {
    return planekit::VoxelCellMap::index_points(
        coords, n_rows, inv_s, planekit::VoxelCellMap::CellOrder::coordinate, "positive_coords");
}

std::uint64_t voxel_key(float x, float y, float z, float inv_s) noexcept {
    const float point[3] = {x, y, z};
    // Uses the same voxel coordinate the map build files each point under, so Python can compare a
    // point's key with the index.
    return planekit::hash_voxel_coord(planekit::compute_voxel_coord(point, inv_s));
}

}  // namespace features
