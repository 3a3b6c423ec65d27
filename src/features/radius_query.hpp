#pragma once
/// Radius neighbour query through a voxel cell map.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/finite_xyz.hpp"
#include "common/voxel_cell_map.hpp"

namespace features {

/// The point array a map was built from: n_rows x 3 float32, row-major, read
/// in place. Rows at or past n_rows are never read.
struct CoordRows {
    const float* xyz;
    std::uint64_t n_rows;
};

/// Calls accept(j, dx, dy, dz) for every stored row j within `radius` of
/// `query` (three floats), with d = p_j - query in float32. Rows are visited
/// grouped by cell, cells with x outermost, then y, then z, rows ascending
/// within a cell; row j is accepted when radius^2 >= (dx^2 + dy^2) + dz^2, all
/// in float32, so a NaN on either side rejects it. A non-positive `radius` or
/// `voxel_size`, or an empty map, accepts nothing. The map must come from
/// build_voxel_hash_map with inv_s == 1.0f / voxel_size.
/// point_at(k, j) gives the coordinates of row j, stored at position k of the
/// map's row array, or nullptr to skip the row. Cell lookups go through
/// `cache` (bound to `map`, one per thread) when given. Keeps no other state:
/// safe to call from any number of threads at once.
template <class PointAt, class Accept>
void visit_radius_neighbors(float radius, const float* query, float voxel_size,
                            const planekit::VoxelCellMap& map, PointAt&& point_at, Accept&& accept,
                            planekit::CellLookupCache* cache = nullptr) {
    if (radius <= 0.0f || voxel_size <= 0.0f || map.empty()) return;
    const double inv = static_cast<double>(1.0f / voxel_size);
    const float r2 = radius * radius;
    const float qx = query[0], qy = query[1], qz = query[2];
    // Every distance test would fail, and a NaN box collapses onto the one
    // cell where all NaN points are filed: skip the scan. So for an infinite
    // query coordinate under a finite r2: every d2 is then infinite or NaN,
    // and the box collapses onto the cell where all points infinite on that
    // axis are filed (scanning it for each of them would be quadratic).
    if (std::isnan(qx) || std::isnan(qy) || std::isnan(qz) || std::isnan(r2)) return;
    if (!planekit::finite_xyz(query) && std::isfinite(r2)) return;
    const planekit::CellBox box = planekit::radius_cell_box(query, radius, inv);
    const std::uint32_t* all_rows = map.rows().data();
    planekit::for_each_occupied_cell(
        map, box,
        [&](const planekit::VoxelCellMap::Cell& cell) {
            for (std::uint32_t k = cell.begin; k != cell.end; ++k) {
                const std::uint32_t j = all_rows[k];
                const float* p = point_at(k, j);
                if (p == nullptr) continue;
                const float dx = p[0] - qx;
                const float dy = p[1] - qy;
                const float dz = p[2] - qz;
                const float d2 = (dx * dx + dy * dy) + dz * dz;
                if (r2 >= d2) accept(j, dx, dy, dz);
            }
        },
        cache);
}

/// point_at for the caller's array: a stored row not below rows.n_rows (a map
/// built from another array) is skipped, never read.
inline auto rows_of(CoordRows rows) {
    return [rows](std::uint32_t, std::uint32_t j) -> const float* {
        return j < rows.n_rows ? rows.xyz + 3 * static_cast<std::size_t>(j) : nullptr;
    };
}

/// The rows within `radius` of `query`, in the order of visit_radius_neighbors.
/// Allocates only its result (std::bad_alloc when memory runs out).
std::vector<std::uint32_t> neighbor_inds_radius(float radius, const float* query, float voxel_size,
                                                const planekit::VoxelCellMap& map, CoordRows rows);

}  // namespace features
