#pragma once
/// Per-region centroid, normal and planarity of a label field.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "common/point_cloud.hpp"
#include "ostravin/params.hpp"

namespace ostravin {

/// Input label -> region index (the label's position in the ascending list of
/// distinct non-negative labels).
using RegionIndexMap = std::unordered_map<std::int32_t, std::int32_t>;

/// Geometry of one region. Defaults stand for "not computed".
struct RegionGeometry {
    std::int32_t label = -1;
    std::uint64_t point_count = 0;
    planekit::Vec3f centroid{0.0f, 0.0f, 0.0f};
    planekit::Vec3f normal{0.0f, 0.0f, 1.0f};       // unit length, not oriented
    planekit::Vec3f eigenvalues{0.0f, 0.0f, 0.0f};  // of the covariance, ascending
    float planarity = 0.0f;
    bool valid = false;  // the merge test may use this record
};

/// One record per region, in region index order. `labels` holds one label per
/// point of `cloud`; points whose label is negative or missing from
/// `region_index` are skipped. Sums and covariance are accumulated in single
/// precision in ascending point order, so the result does not depend on how
/// the regions are laid out in memory. Pure function; calling thread only.
std::vector<RegionGeometry> compute_region_geometry(const planekit::PointCloud& cloud,
                                                    const std::vector<std::int32_t>& labels,
                                                    const std::vector<std::int32_t>& region_labels,
                                                    const RegionIndexMap& region_index);

/// 1 - l0 / (l0 + l1 + l2) for ascending eigenvalues, in [0, 1]; 0 when the sum
/// is at most 1e-8 or the result is NaN. Lines score 1 like planes.
float planarity_from_eigenvalues(const planekit::Vec3f& eigenvalues);

/// Valid, at least `min_region_size` points (the count read as int32) and
/// planarity at least `planarity_threshold` (a NaN threshold passes nothing).
bool is_planar_region(const RegionGeometry& region, const OstravinParams& params);

}  // namespace ostravin
