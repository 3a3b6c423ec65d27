/*
 * Collects the indices of the caller's rows within radius of a query, in visit order. It uses
 * rows_of so that stored rows past the array's end are skipped, not read.
 */
#include "features/radius_query.hpp"

namespace features {

std::vector<std::uint32_t> neighbor_inds_radius(float radius, const float* query, float voxel_size,
                                                const planekit::VoxelCellMap& map, CoordRows rows) {
    std::vector<std::uint32_t> result;
    visit_radius_neighbors(radius, query, voxel_size, map, rows_of(rows),
                           [&](std::uint32_t j, float, float, float) { result.push_back(j); });
    return result;
}

}  // namespace features
