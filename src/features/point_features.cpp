#include "features/point_features.hpp"

#include <cstddef>

#include <Eigen/Eigenvalues>

#include "features/point_loop.hpp"

namespace features {

void require_feature_row_count(std::uint64_t n_rows) {
    planekit::require_row_count(n_rows, kMaxFeatureRows, "positive_coords");
}

void compute_point_features(float radius, float voxel_size, const planekit::VoxelCellMap& map,
                            CoordRows coords, std::uint32_t i, float* eigenvalues_row,
                            float* normal_row) {
    // Only the lower triangle is accumulated: the solver reads nothing else,
    // and d_r * d_c equals d_c * d_r exactly.
    float m00 = 0.0f, m10 = 0.0f, m11 = 0.0f, m20 = 0.0f, m21 = 0.0f, m22 = 0.0f;
    const float* point = coords.xyz + 3 * static_cast<std::size_t>(i);
    visit_radius_neighbors(radius, point, voxel_size, map, coords,
                           [&](std::uint32_t, float dx, float dy, float dz) {
                               m00 += dx * dx;
                               m10 += dy * dx;
                               m11 += dy * dy;
                               m20 += dz * dx;
                               m21 += dz * dy;
                               m22 += dz * dz;
                           });
    Eigen::Matrix3f scatter;
    scatter << m00, m10, m20, m10, m11, m21, m20, m21, m22;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter, Eigen::ComputeEigenvectors);
    const Eigen::Vector3f& values = solver.eigenvalues();
    const auto normal = solver.eigenvectors().col(0);
    for (int c = 0; c < 3; ++c) {
        eigenvalues_row[c] = values[c];
        normal_row[c] = normal[c];
    }
}

void compute_pcd_features_parallel(float radius, float voxel_size, CoordRows coords,
                                   const planekit::VoxelCellMap& map, float* eigenvalues,
                                   float* normals, ProgressState* progress) {
    require_feature_row_count(coords.n_rows);
    const auto n = static_cast<std::int32_t>(coords.n_rows);
    if (progress != nullptr) planekit::progress::reset_head(*progress, n);
    const auto row = [](float* rows, std::int32_t i) { return rows + 3 * static_cast<std::size_t>(i); };
    run_point_loop(
        n, progress,
        [&](std::int32_t i) {
            compute_point_features(radius, voxel_size, map, coords, static_cast<std::uint32_t>(i),
                                   row(eigenvalues, i), row(normals, i));
        },
        [&](std::int32_t i) {
            for (int c = 0; c < 3; ++c) row(eigenvalues, i)[c] = row(normals, i)[c] = 0.0f;
        });
}

}  // namespace features
