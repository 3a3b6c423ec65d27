#include "common/point_cloud.hpp"

#include <Eigen/Dense>

#include "common/finite_xyz.hpp"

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

/// Scatter sum over the points of `items` (index_of(item) gives the point) of
/// (q - c)(q - c)^T, accumulated entry by entry in item order: xx, xy, xz, yy,
/// yz, zz. A direct sum rather than a general matrix product: for a 3-row
/// operand the product's blocking costs more than the arithmetic, and no
/// 3 x k temporary is needed.
template <class Range, class IndexOf>
ScatterEntries scatter_about(const PointCloud& cloud, const Range& items, IndexOf index_of,
                             const Vec3f& c) {
    ScatterEntries s{};
    for (const auto& item : items) {
        const Vec3f& q = cloud.points[index_of(item)];
        const float dx = q[0] - c[0], dy = q[1] - c[1], dz = q[2] - c[2];
        s[0] += dx * dx;
        s[1] += dx * dy;
        s[2] += dx * dz;
        s[3] += dy * dy;
        s[4] += dy * dz;
        s[5] += dz * dz;
    }
    return s;
}

Eigen::Matrix3f scatter_matrix(const ScatterEntries& s) {
    Eigen::Matrix3f m;
    m << s[0], s[1], s[2], s[1], s[3], s[4], s[2], s[4], s[5];
    return m;
}

}  // namespace

PointCloudKDTree::PointCloudKDTree(const PointCloud& cloud)
    : PointCloudKDTreeBase(
          3, cloud,
          nanoflann::KDTreeSingleIndexAdaptorParams(
              10, nanoflann::KDTreeSingleIndexAdaptorFlags::SkipInitialBuildIndex)) {
    vAcc.clear();
    vAcc.reserve(cloud.points.size());
    for (std::size_t i = 0; i < cloud.points.size(); ++i) {
        const Vec3f& p = cloud.points[i];
        if (finite_xyz(p)) {
            vAcc.push_back(static_cast<std::uint32_t>(i));
        }
    }
    m_size = vAcc.size();
    m_size_at_index_build = m_size;
    if (m_size == 0) return;  // every search then finds nothing
    // The root box as the library computes it, over the indexed points only.
    for (int d = 0; d < 3; ++d) root_bbox[d].low = root_bbox[d].high = cloud.points[vAcc[0]][d];
    for (std::size_t k = 1; k < vAcc.size(); ++k) {
        const Vec3f& p = cloud.points[vAcc[k]];
        for (int d = 0; d < 3; ++d) {
            if (p[d] < root_bbox[d].low) root_bbox[d].low = p[d];
            if (p[d] > root_bbox[d].high) root_bbox[d].high = p[d];
        }
    }
    root_node = divideTree(*this, 0, m_size, root_bbox);
}

ScatterEntries neighbour_scatter(const PointCloud& cloud, const NeighborList& neighbors,
                                 const Vec3f& center) {
    return scatter_about(cloud, neighbors, [](const Neighbor& nb) { return nb.first; }, center);
}

std::array<float, 3> scatter_eigenvalues(const ScatterEntries& scatter) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.compute(scatter_matrix(scatter), Eigen::EigenvaluesOnly);
    const Eigen::Vector3f ev = solver.eigenvalues();
    return {ev[0], ev[1], ev[2]};
}

Vec3f point_normal(const PointCloud& cloud, const PointCloudKDTree& tree, std::uint64_t i,
                   float radius_sq, NeighborList& scratch) {
    const Vec3f& p = cloud.points.at(i);
    radius_search(tree, p.data(), radius_sq, 0.0f, false, scratch);
    const std::size_t k = scratch.size();
    if (k < 3) return {0.0f, 0.0f, 1.0f};
    return smallest_eigenvector(scatter_matrix(neighbour_scatter(cloud, scratch, p)));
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
    centroid = c;
    normal = smallest_eigenvector(
        scatter_matrix(scatter_about(cloud, indices, [](auto i) { return i; }, c)));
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

void fit_plane_to_points(const PointCloud& cloud, const std::uint32_t* indices, std::size_t count,
                         Vec3f& centroid, Vec3f& normal) {
    fit_plane(cloud, IndexSpan{indices, indices + count}, count, centroid, normal);
}

}  // namespace planekit
