#include "brindel/plane_fit.hpp"

#include <cmath>

#include <Eigen/Dense>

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
    planekit::NeighborList neighbors;
    std::vector<float> diff_buffer;  // 3 x k differences, reused from point to point
    for (std::size_t i = 0; i < n; ++i) {
        const Vec3f& p = cloud.points[i];
        planekit::radius_search(tree, p.data(), radius, 0.0f, false, neighbors);
        const std::size_t k = neighbors.size();
        if (k < 3) continue;
        if (diff_buffer.size() < 3 * k) diff_buffer.resize(3 * k);
        DiffMatrix diffs(diff_buffer.data(), 3, static_cast<Eigen::Index>(k));
        for (std::size_t c = 0; c < k; ++c) {
            const Vec3f& q = cloud.points[neighbors[c].first];
            diffs(0, c) = q[0] - p[0];
            diffs(1, c) = q[1] - p[1];
            diffs(2, c) = q[2] - p[2];
        }
        const Eigen::Matrix3f scatter = diffs * diffs.transpose();
        smallest_unit_eigenvector(scatter, normals[i]);  // keeps (0, 0, 1) on failure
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
    const Eigen::Matrix3f scatter = centred * centred.transpose();
    Vec3f normal;
    if (!smallest_unit_eigenvector(scatter, normal)) return false;
    plane.centroid = c;
    plane.normal = normal;
    plane.d = plane_offset(normal, c);
    plane.indices = indices;
    return true;
}

}  // namespace brindel
