#pragma once
/// Every point's normal, computed once and in parallel.

#include <vector>

#include "common/point_cloud.hpp"

namespace quorlane {

/// The radius-neighbourhood normal (planekit::point_normal, radius value
/// `radius`) of every point of `cloud`, in blocks shared out over `workers`
/// threads (at least one). A normal depends only on the point's neighbourhood in
/// the whole cloud, so the result is the same whichever thread computes it.
/// Touches no Python object; the first error of any block is rethrown after
/// all threads have been joined.
std::vector<planekit::Vec3f> compute_point_normals(const planekit::PointCloud& cloud,
                                                   const planekit::PointCloudKDTree& tree,
                                                   float radius, std::size_t workers);

}  // namespace quorlane
