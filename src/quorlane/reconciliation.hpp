#pragma once
/// Joining the chunks' regions into one numbering: regions that overlapping
/// chunks grew on the same plane (they claimed a common point, and their
/// normals and centroids agree) are united, the classes are numbered compactly
/// and rebuilt as one refitted region each.

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "quorlane/grown_region.hpp"
#include "quorlane/params.hpp"

namespace quorlane {

/// The plane of an assembled region (its points are not needed any more).
struct RegionPlane {
    planekit::Vec3f centroid;
    planekit::Vec3f normal;
};

/// A point that a chunk placed in one of its regions while holding the point
/// only in its halo. (The placement by the point's own chunk is its label.)
struct HaloPlacement {
    std::uint32_t point;
    std::uint32_t region;  // assembled region index
};

/// True when regions a and b may be united: the angle between their normals
/// (taken as unit vectors, without sign) is at most `max_angle_deg` (an
/// undefined angle does not fail), and each centroid lies within
/// `max_distance` of the other's plane (an undefined distance fails).
bool regions_coplanar(const RegionPlane& a, const RegionPlane& b, float max_angle_deg,
                      float max_distance);

/// Reconciles the assembled regions (`planes`, indexed by assembled region
/// index). `labels` holds per point the assembled region of the chunk whose
/// core holds it, or -1. With merging enabled, every two regions that claimed
/// a common point (through the labels and `halo_placements`) and pass
/// regions_coplanar (distance bound `distance_factor` * `epsilon`) are united;
/// classes are then numbered 0, 1, ... by their smallest region index, every
/// label >= 0 is rewritten to its class's number, and the returned regions
/// (one per class, in number order) hold the labelled points in ascending
/// order, refitted. A class without labelled points stays an empty region.
/// Runs on one thread after the chunk workers are done.
std::vector<GrownRegion> reconcile_chunk_regions(const std::vector<RegionPlane>& planes,
                                                 std::vector<HaloPlacement> halo_placements,
                                                 std::vector<std::int32_t>& labels,
                                                 const MergeConfig& merge, float epsilon,
                                                 const planekit::PointCloud& cloud);

}  // namespace quorlane
