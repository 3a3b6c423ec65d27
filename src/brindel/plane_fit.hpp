#pragma once
/// The plane record of plane RANSAC and its two geometric kernels: per-point
/// normals and the least-squares refit of an accepted plane.

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace brindel {

using planekit::PointCloud;
using planekit::PointCloudKDTree;
using planekit::Vec3f;

/// One plane: normal . x + d = 0. The normal is unit length up to rounding
/// and not oriented; `indices` lists the plane's points in the order they
/// were fitted (empty for a candidate).
struct BrindelPlane {
    Vec3f centroid{0.0f, 0.0f, 0.0f};
    Vec3f normal{0.0f, 0.0f, 1.0f};
    float d = 0.0f;
    std::vector<std::uint64_t> indices;
};

/// Fills `normals` (empty on entry, normally `cloud.normals`) with one unit
/// normal per point: the smallest-eigenvalue eigenvector of the scatter of the
/// point's radius neighbours about the point itself. `radius` is a radius value
/// compared with SQUARED distances. A point keeps (0, 0, 1) with fewer than
/// three neighbours (itself included), when the eigen solve does not succeed
/// or when the eigenvector is shorter than 1e-8. `tree` is built over all
/// points of `cloud`. Calling thread only; never fails except on allocation.
void estimate_normals(const PointCloud& cloud, std::vector<Vec3f>& normals,
                      const PointCloudKDTree& tree, float radius);

/// Least-squares plane through the points of `indices` (float centroid summed
/// in list order, smallest-eigenvalue eigenvector of the centred scatter,
/// divided by its length). On success overwrites every field of `plane`
/// (indices copied in their order) and returns true; returns false and leaves
/// `plane` untouched for fewer than three points, a failed solve or an
/// eigenvector shorter than 1e-8.
bool refit_plane(const PointCloud& cloud, const std::vector<std::uint64_t>& indices,
                 BrindelPlane& plane);

/// d = -((nx cx + ny cy) + nz cz) in float, the one form every plane uses.
inline float plane_offset(const Vec3f& normal, const Vec3f& centroid) {
    return -((normal[0] * centroid[0] + normal[1] * centroid[1]) + normal[2] * centroid[2]);
}

}  // namespace brindel
