#pragma once
/// Per-point scatter eigenvalues and normals over radius neighbourhoods.

#include <cstdint>
#include <vector>

#include "common/voxel_cell_map.hpp"
#include "features/progress.hpp"
#include "features/radius_query.hpp"

namespace features {

/// The most points the feature loop handles: it counts with a signed 32-bit
/// integer.
constexpr std::uint64_t kMaxFeatureRows = 2147483647;

/// Throws std::runtime_error "positive_coords has more than 2147483647 rows"
/// for a larger cloud.
void require_feature_row_count(std::uint64_t n_rows);

/// The coordinates of the map's stored rows in the map's row order, so that a
/// query reads each cell's points from one contiguous run instead of from
/// scattered rows of the caller's array. A stored row not below
/// coords.n_rows gets NaN coordinates, which no distance test accepts.
/// Fills in parallel; throws std::bad_alloc when memory runs out.
std::vector<float> gather_cell_ordered_coords(const planekit::VoxelCellMap& map, CoordRows coords);

/// Eigenvalues (ascending, as the solver returns them) and the eigenvector of
/// the smallest one of M = sum over the radius neighbours j of `point` of
/// (p_j - point)(p_j - point)^T, accumulated in float32 in the query's order
/// without fused multiply-adds; `cell_xyz` comes from
/// gather_cell_ordered_coords, `cache` is the calling thread's memo of
/// lookups in `map`. M = 0 (no neighbour but the point itself) gives
/// (0, 0, 0) and (1, 0, 0). Writes three floats to each output row; allocates
/// nothing.
void compute_point_features(float radius, float voxel_size, const planekit::VoxelCellMap& map,
                            planekit::CellLookupCache& cache, const float* cell_xyz,
                            const float* point, float* eigenvalues_row, float* normal_row);

/// Fills `eigenvalues` and `normals` (coords.n_rows x 3 float32 each,
/// row-major, caller-owned) on all OpenMP threads. Refuses more than
/// 2^31 - 1 rows before touching anything. When `progress` is given it is
/// reset to total = n_rows first (clearing an earlier cancel request); a
/// cancel request then skips the remaining points, whose rows are zero-filled,
/// and `done` ends at the number of points processed. An exception of any row
/// (std::bad_alloc included) is rethrown after the parallel region. Call
/// without the interpreter lock.
void compute_pcd_features_parallel(float radius, float voxel_size, CoordRows coords,
                                   const planekit::VoxelCellMap& map, float* eigenvalues,
                                   float* normals, ProgressState* progress);

}  // namespace features
