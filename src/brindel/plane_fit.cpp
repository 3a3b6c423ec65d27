#include "brindel/plane_fit.hpp"

#include <cmath>

#include <Eigen/Dense>

#include "brindel/tree_mirror.hpp"

namespace brindel {

namespace {

/// The scatter D D^T of difference vectors d (the columns of D), summed in
/// the order the vectors arrive: each entry starts from its first product and
/// adds the others one by one, as a coefficient-wise matrix product evaluates
/// it, but without storing D.
class ScatterSum {
public:
    void add(float dx, float dy, float dz) {
        if (count_++ == 0) {
            xx_ = dx * dx, xy_ = dx * dy, xz_ = dx * dz;
            yy_ = dy * dy, yz_ = dy * dz, zz_ = dz * dz;
            return;
        }
        xx_ += dx * dx, xy_ += dx * dy, xz_ += dx * dz;
        yy_ += dy * dy, yz_ += dy * dz, zz_ += dz * dz;
    }
    std::size_t count() const { return count_; }
    Eigen::Matrix3f matrix() const {
        Eigen::Matrix3f m;
        m << xx_, xy_, xz_, xy_, yy_, yz_, xz_, yz_, zz_;
        return m;
    }

private:
    std::size_t count_ = 0;
    float xx_ = 0.0f, xy_ = 0.0f, xz_ = 0.0f, yy_ = 0.0f, yz_ = 0.0f, zz_ = 0.0f;
};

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
    ScatterSum scatter;
    const Vec3f* p = nullptr;
    auto add_neighbor = [&](std::size_t position) {
        const Vec3f& q = mirror.coords_at(position);
        scatter.add(q[0] - (*p)[0], q[1] - (*p)[1], q[2] - (*p)[2]);
    };
    auto keep_node = [](std::int32_t) { return false; };
    auto keep_point = [](std::uint32_t) { return false; };
    for (std::size_t position = 0; position < mirror.leaf_order().size(); ++position) {
        p = &mirror.coords_at(position);
        scatter = ScatterSum();
        mirror.radius_search(p->data(), radius, keep_node, keep_point, add_neighbor);
        if (scatter.count() < 3) continue;
        // Keeps (0, 0, 1) when the solve fails.
        smallest_unit_eigenvector(scatter.matrix(), normals[mirror.point_at(position)]);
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
    ScatterSum scatter;
    for (std::uint64_t i : indices) {
        const Vec3f& p = cloud.points[i];
        scatter.add(p[0] - c[0], p[1] - c[1], p[2] - c[2]);
    }
    Vec3f normal;
    if (!smallest_unit_eigenvector(scatter.matrix(), normal)) return false;
    plane.centroid = c;
    plane.normal = normal;
    plane.d = plane_offset(normal, c);
    plane.indices = indices;
    return true;
}

}  // namespace brindel
