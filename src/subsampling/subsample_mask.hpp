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
/// holds it; rows ascending within each cell. Throws std::runtime_error
/// "coords has more than 4294967295 rows" for a larger cloud. (The mask
/// searches cells of its own, see search_cells.hpp.)
planekit::VoxelCellMap build_voxel_cell_map(CoordsView points, float voxel_size);

/// One byte per point, 1 for the points kept by the greedy rule: in input
/// order, a point is kept unless an earlier kept point lies within
/// `min_distance` of it. Distances are those of the coordinates shifted by the
/// column minima of the rows whose three coordinates are all finite (no shift
/// when no row is), squared and compared with min_distance squared in
/// float32, not strictly ((dy^2 + dx^2) + dz^2 <= r^2, false on NaN). The mask is exactly that rule's for any finite positive
/// min_distance and any coordinates: far or non-finite values cost no more
/// than ordinary ones. Up to a min_distance of about 1.8e19 a point with a NaN
/// or infinite shifted coordinate is always kept and removes nothing; above it
/// r^2 rounds to infinity, every distance that is not NaN passes, and points
/// with infinite coordinates take part as well.
/// Throws std::runtime_error:
///   "min_distance must be > 0" for zero, negative or NaN, before anything else;
///   "min_distance must be finite" for +inf;
///   "coords has more than 4294967295 rows";
/// and std::bad_alloc when memory runs out. Runs on the calling thread only.
std::vector<std::uint8_t> compute_subsample_mask(CoordsView points, float min_distance);

}  // namespace subsampling
