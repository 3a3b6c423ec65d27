#pragma once
/// Greedy minimum-distance subsampling in input order.

#include <Eigen/Core>
#include <cstdint>
#include <vector>

#include "common/voxel_cell_map.hpp"

namespace subsampling {

/// The caller's points, N x 3 float32 row-major, viewed in place (no copy,
/// owns nothing).
using CoordsView = Eigen::Ref<const Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor>>;

/// Files every row of `points` into the cell of edge `voxel_size` (> 0) that
/// holds it; rows ascending within each cell. Throws std::runtime_error "coords
/// has more than 4294967295 rows" for a larger cloud.
planekit::VoxelCellMap build_voxel_cell_map(CoordsView points, float voxel_size);

/// One byte per point, 1 for the points kept by the greedy rule: in input
/// order, a point is kept unless an earlier kept point lies within
/// `min_distance` of it (squared distances compared in float32, not
/// strictly, on coordinates shifted by the column minima). Points with a NaN
/// or infinite shifted coordinate are always kept and remove nothing.
/// Throws std::runtime_error:
///   "min_distance must be > 0" for zero, negative or NaN, before anything else;
///   "min_distance must be finite" for +inf;
///   "coords has more than 4294967295 rows";
///   "min_distance is too small for the extent of coords (cell indices would
///   overflow)" when a finite shifted coordinate divided by min_distance leaves
///   the 64-bit cell index range;
/// and std::bad_alloc when memory runs out. Runs on the calling thread only.
std::vector<std::uint8_t> compute_subsample_mask(CoordsView points, float min_distance);

}  // namespace subsampling
