#include "common/point_cloud.hpp"

#include <Eigen/Dense>

namespace planekit {

namespace {

/// The iterative (scaled, tridiagonalised, implicit QR) path of Eigen's
/// self-adjoint solver; `compute`, not `computeDirect`.
Vec3f smallest_eigenvector(const Eigen::Matrix3f& scatter) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.compute(scatter, Eigen::ComputeEigenvectors);
    const Eigen::Vector3f v = solver.eigenvectors().col(0);
    return {v.x(), v.y(), v.z()};
}

}  // namespace

Vec3f point_normal(const PointCloud& cloud, const PointCloudKDTree& tree, std::uint64_t i,
                   float radius_sq, NeighborList& scratch) {
    const Vec3f& p = cloud.points.at(i);
    radius_search(tree, p.data(), radius_sq, 0.0f, false, scratch);
    const std::size_t k = scratch.size();
    if (k < 3) return {0.0f, 0.0f, 1.0f};
    Eigen::Matrix<float, 3, Eigen::Dynamic> diffs(3, static_cast<Eigen::Index>(k));
    for (std::size_t c = 0; c < k; ++c) {
        const Vec3f& q = cloud.points[scratch[c].first];
        diffs(0, c) = q[0] - p[0];
        diffs(1, c) = q[1] - p[1];
        diffs(2, c) = q[2] - p[2];
    }
    const Eigen::Matrix3f scatter = diffs * diffs.transpose();
    return smallest_eigenvector(scatter);
}

void estimate_normals(const PointCloud& cloud, std::vector<Vec3f>& normals,
                      const std::unordered_set<std::uint64_t>& indices,
                      const PointCloudKDTree& tree, float radius_sq) {
    NeighborList scratch;
    for (std::uint64_t i : indices) {
        normals.at(i) = point_normal(cloud, tree, i, radius_sq, scratch);
    }
}

void estimate_chunk_normals(const PointCloud& cloud, NormalMap& normal_map,
                            const std::unordered_set<std::uint64_t>& members,
                            const PointCloudKDTree& tree, float radius_sq) {
    normal_map.clear();
    normal_map.reserve(members.size());
    NeighborList scratch;
    for (std::uint64_t i : members) {
        normal_map[i] = point_normal(cloud, tree, i, radius_sq, scratch);
    }
}

Vec3f lookup_point_normal(const PointCloud& cloud, const NormalMap* normal_map,
                          std::uint64_t i) {
    if (normal_map != nullptr) {
        auto it = normal_map->find(i);
        if (it != normal_map->end()) return it->second;
    }
    return cloud.normals[i];
}

namespace {

/// Mean and scatter eigenvector of the points named by `indices` (any range of
/// point indices, visited in its own order).
template <class Indices>
void fit_plane(const PointCloud& cloud, const Indices& indices, std::size_t n, Vec3f& centroid,
               Vec3f& normal) {
    if (n == 0) {
        centroid = {0.0f, 0.0f, 0.0f};
        normal = {0.0f, 0.0f, 1.0f};
        return;
    }
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (auto i : indices) {
        const Vec3f& p = cloud.points[i];
        sx += p[0];
        sy += p[1];
        sz += p[2];
    }
    const float nf = static_cast<float>(n);
    const Vec3f c{sx / nf, sy / nf, sz / nf};
    Eigen::Matrix<float, 3, Eigen::Dynamic> centred(3, static_cast<Eigen::Index>(n));
    Eigen::Index col = 0;
    for (auto i : indices) {
        const Vec3f& p = cloud.points[i];
        centred(0, col) = p[0] - c[0];
        centred(1, col) = p[1] - c[1];
        centred(2, col) = p[2] - c[2];
        ++col;
    }
    const Eigen::Matrix3f scatter = centred * centred.transpose();
    centroid = c;
    normal = smallest_eigenvector(scatter);
}

/// A pointer range usable in a range-for.
struct IndexSpan {
    const std::uint32_t* first;
    const std::uint32_t* last;
    const std::uint32_t* begin() const { return first; }
    const std::uint32_t* end() const { return last; }
};

}  // namespace

void refit_region_plane(PlaneRegion& region, const PointCloud& cloud) {
    fit_plane(cloud, region.points, region.points.size(), region.centroid, region.normal);
}

void fit_plane_to_points(const PointCloud& cloud, const std::uint32_t* indices,
                         std::size_t count, Vec3f& centroid, Vec3f& normal) {
    fit_plane(cloud, IndexSpan{indices, indices + count}, count, centroid, normal);
}

}  // namespace planekit
