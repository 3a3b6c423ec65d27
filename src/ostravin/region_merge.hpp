#pragma once
/// Merging of touching coplanar regions of a label field.

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "ostravin/params.hpp"
#include "ostravin/progress.hpp"
#include "ostravin/region_geometry.hpp"

namespace ostravin {

/// Result of merge_regions. Counters are signed 32-bit, so a call takes
/// clouds of fewer than 2^31 points.
struct OstravinResult {
    std::vector<std::int32_t> labels;  // output label per point; -1 unassigned
    std::int32_t num_points = 0;
    std::int32_t num_input_regions = 0;     // distinct non-negative input labels
    std::int32_t num_planar_regions = 0;    // regions passing the planar test
    std::int32_t num_adjacency_pairs = 0;   // distinct label pairs in contact
    std::int32_t num_merge_candidates = 0;  // pairs passing the merge test
    std::int32_t num_output_regions = 0;
    double elapsed_seconds = 0.0;
    bool cancelled = false;
};

/// The merge test of one label pair in contact: enough contacts, both records
/// valid, large and planar enough, normals within `normal_angle_deg` (opposite
/// normals count as parallel) and each centroid within
/// `plane_distance_threshold` of the other region's plane.
bool passes_merge_test(std::int32_t contacts, const RegionGeometry& a, const RegionGeometry& b,
                       const OstravinParams& params);

/// Unites touching regions (label pairs with points closer than
/// `neighbor_radius`) that pass the merge test, and numbers the merged groups
/// 0, 1, 2, ... by first appearance in point order; negative labels become -1.
/// `labels` holds one label per point of `cloud`, fewer than 2^31 of them
/// (else std::runtime_error "coords has more than 2147483647 rows"), and is
/// not modified; `params` are already clamped. `progress` may be
/// null; when given it is reset to 4 stages, and a cancel request stops the call at the next stage
/// boundary or every 10000 points of the contact search, returning the unchanged input labels with
/// `cancelled` set. Runs on the calling thread and touches no Python object.
OstravinResult merge_regions(const planekit::PointCloud& cloud,
                             const std::vector<std::int32_t>& labels, const OstravinParams& params,
                             OstravinProgressState* progress);

}  // namespace ostravin
