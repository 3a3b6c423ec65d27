#pragma once
/// Spatially connected groups of points without a neighbour search: the points
/// are filed into cubic voxels over their bounding box, and voxels that touch
/// by a face, an edge or a corner are connected.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "quorlane/flat_maps.hpp"

namespace quorlane {

/// Axis-aligned box in the cloud's units (32-bit floats).
struct BoundingBox {
    float min_x, min_y, min_z;
    float max_x, max_y, max_z;
};

/// Box of the points `indices[0 .. count)` of `points` (the first `count`
/// points when `indices` is null), widened by 0.001 on every side. NaN
/// coordinates are skipped; with no finite coordinate on an axis the box stays
/// inverted there.
BoundingBox points_bounding_box(const std::vector<planekit::Vec3f>& points,
                                const std::uint32_t* indices, std::size_t count);

/// The number of cells of a regular grid along one axis: ceil(extent / edge)
/// given as that ratio; 0 for a ratio that is not positive (or NaN), and at
/// most kMaxAxisCells so that an index plus one never overflows.
std::uint64_t grid_axis_count(float ratio);

/// Cell index along one axis for the quotient (coordinate - box minimum) /
/// cell size: truncated toward zero and limited to [0, count - 1]; NaN and
/// negative quotients give 0. Works in 64 bits, so grids of any size keep
/// their points apart.
std::int64_t grid_axis_index(float quotient, std::uint64_t count);

inline constexpr std::uint64_t kMaxAxisCells = std::uint64_t{1} << 62;

/// Groups of positions into an input list, stored flat: group g is
/// `members[offsets[g] .. offsets[g + 1])`.
struct Components {
    std::vector<std::uint32_t> members;
    std::vector<std::size_t> offsets{0};

    std::size_t count() const { return offsets.size() - 1; }
    std::size_t size(std::size_t g) const { return offsets[g + 1] - offsets[g]; }
    const std::uint32_t* begin(std::size_t g) const { return members.data() + offsets[g]; }
    const std::uint32_t* end(std::size_t g) const { return members.data() + offsets[g + 1]; }
};

/// Reusable working memory of voxel_connected_components (one per thread).
struct VoxelScratch {
    CellNumbering cells;
    std::vector<std::uint32_t> cell_of;
    std::vector<std::uint32_t> parent;
    std::vector<std::uint8_t> rank;
    std::vector<std::uint32_t> group_of_root;
    std::vector<std::size_t> fill;
};

/// Splits the points `subset[0 .. count)` (point indices of `cloud`) into
/// voxel-connected components. The voxel edge is `radius` * 1.1547 (about
/// 2 * radius along the voxel's diagonal); `radius` is the clamped `epsilon`.
/// Every position 0 .. count-1 lands in exactly one non-empty component;
/// components come in order of their first position, positions ascending
/// inside each. Reads the cloud only; `scratch` and `out` belong to the caller.
void voxel_connected_components(const planekit::PointCloud& cloud, const std::uint32_t* subset,
                                std::size_t count, float radius, VoxelScratch& scratch,
                                Components& out);

}  // namespace quorlane
