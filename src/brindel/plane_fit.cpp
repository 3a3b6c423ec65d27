#include "brindel/plane_fit.hpp"

#include <cmath>

#include <Eigen/Dense>

#include "brindel/tree_mirror.hpp"

namespace brindel {

namespace {

using DiffMatrix = Eigen::Map<Eigen::Matrix<float, 3, Eigen::Dynamic>>;

/// The unit eigenvector of the smallest eigenvalue of `scatter`, from the
/// iterative path of Eigen's self-adjoint solver (`compute`, not the
/// closed-form `computeDirect`). False when the solver does not converge or
/// the vector is shorter than 1e-8.
bool smallest_unit_eigenvector(const Eigen::Matrix3f& scatter, Vec3f& out) {
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
    solver.compute(scatter, Eigen::ComputeEigenvectors);
    if (solver.info() != Eigen::Success) return false;
    const Eigen::Vector3f v = solver.eigenvectors().col(0);
    const float len = std::sqrt((v.z() * v.z() + v.y() * v.y()) + v.x() * v.x());
    if (len < 1e-8f) return false;
    out = {v.x() / len, v.y() / len, v.z() / len};
    return true;
}

}  // namespace

void estimate_normals(const PointCloud& cloud, std::vector<Vec3f>& normals,
                      const PointCloudKDTree& tree, float radius) {
    const std::size_t n = cloud.points.size();
    normals.assign(n, Vec3f{0.0f, 0.0f, 1.0f});
    // Each normal depends on its own neighbourhood only, so the points are
    // visited in the tree's leaf order, searching a leaf-ordered copy of the
    // tree: consecutive queries then touch the same few leaves in cache.
    const KDTreeMirror mirror(cloud, tree);
    std::vector<float> diff_buffer(3 * 64);  // 3 x k differences, reused from point to point
    std::size_t k = 0;
    const Vec3f* p = nullptr;
    auto add_neighbor = [&](std::size_t position) {
        if (diff_buffer.size() < 3 * (k + 1)) diff_buffer.resize(6 * (k + 1));
        const Vec3f& q = mirror.coords_at(position);
        diff_buffer[3 * k] = q[0] - (*p)[0];
        diff_buffer[3 * k + 1] = q[1] - (*p)[1];
        diff_buffer[3 * k + 2] = q[2] - (*p)[2];
        ++k;
    };
    auto keep_node = [](std::int32_t) { return false; };
    auto keep_point = [](std::uint32_t) { return false; };
    for (std::size_t position = 0; position < mirror.leaf_order().size(); ++position) {
        p = &mirror.coords_at(position);
        k = 0;
        mirror.radius_search(p->data(), radius, keep_node, keep_point, add_neighbor);
        if (k < 3) continue;
        const DiffMatrix diffs(diff_buffer.data(), 3, static_cast<Eigen::Index>(k));
        const Eigen::Matrix3f scatter = diffs.lazyProduct(diffs.transpose());
        // Keeps (0, 0, 1) when the solve fails.
        smallest_unit_eigenvector(scatter, normals[mirror.point_at(position)]);
    }
}

bool refit_plane(const PointCloud& cloud, const std::vector<std::uint64_t>& indices,
                 BrindelPlane& plane) {
    const std::size_t n = indices.size();
    if (n < 3) return false;
    float sx = 0.0f, sy = 0.0f, sz = 0.0f;
    for (std::uint64_t i : indices) {
        const Vec3f& p = cloud.points[i];
        sx += p[0];
        sy += p[1];
        sz += p[2];
    }
    const float count = static_cast<float>(n);
    const Vec3f c{sx / count, sy / count, sz / count};
    Eigen::Matrix<float, 3, Eigen::Dynamic> centred(3, static_cast<Eigen::Index>(n));
    for (std::size_t col = 0; col < n; ++col) {
        const Vec3f& p = cloud.points[indices[col]];
        centred(0, col) = p[0] - c[0];
        centred(1, col) = p[1] - c[1];
        centred(2, col) = p[2] - c[2];
    }
    const Eigen::Matrix3f scatter = centred.lazyProduct(centred.transpose());
    Vec3f normal;
    if (!smallest_unit_eigenvector(scatter, normal)) return false;
    plane.centroid = c;
    plane.normal = normal;
    plane.d = plane_offset(normal, c);
    plane.indices = indices;
    return true;
}

}  // namespace brindel
