/*
 * Computes per-point scatter eigenvalues and normals in parallel. gather_cell_ordered_coords first
 * copies the indexed points into the map's row order. compute_pcd_features_parallel then runs
 * compute_point_features once per point through run_point_loop, with each OpenMP thread using its
 * own CellLookupCache. compute_point_features sums neighbour offset products via
 * visit_radius_neighbors, then hands the 3x3 matrix to Eigen's self-adjoint solver.
 */
#include "features/point_features.hpp"

#include <omp.h>

#include <Eigen/Eigenvalues>
#include <cstddef>
#include <limits>

#include "features/point_loop.hpp"

namespace features {

void require_feature_row_count(std::uint64_t n_rows) {
    // The limit comes from the int32 loop counter used by run_point_loop.
    planekit::require_row_count(n_rows, kMaxFeatureRows, "positive_coords");
}

std::vector<float> gather_cell_ordered_coords(const planekit::VoxelCellMap& map, CoordRows coords) {
    const auto stored = static_cast<std::int64_t>(map.row_count());
    std::vector<float> cell_xyz(3 * static_cast<std::size_t>(stored));
    const std::uint32_t* rows = map.rows().data();
    float* out = cell_xyz.data();
#pragma omp parallel for schedule(static)
    for (std::int64_t k = 0; k < stored; ++k) {
        const std::uint32_t j = rows[k];
        for (int c = 0; c < 3; ++c) {
            // A map built from a longer array can store row indices past coords. For example, with
            // a 10-row map and an 8-row coords, rows 8 and 9 get NaN and are never accepted.
            out[3 * k + c] = j < coords.n_rows ? coords.xyz[3 * static_cast<std::size_t>(j) + c]
                                               : std::numeric_limits<float>::quiet_NaN();
        }
    }
    return cell_xyz;
}

void compute_point_features(float radius, float voxel_size, const planekit::VoxelCellMap& map,
                            planekit::CellLookupCache& cache, const float* cell_xyz,
                            const float* point, float* eigenvalues_row, float* normal_row) {
    // Only the lower triangle is accumulated: the solver reads nothing else,
    // and d_r * d_c equals d_c * d_r exactly.
    float m00 = 0.0f, m10 = 0.0f, m11 = 0.0f, m20 = 0.0f, m21 = 0.0f, m22 = 0.0f;
    // The lambda ignores j and indexes by k, the position in the map's row array, because cell_xyz
    // is laid out in that order.
    const auto stored_point = [cell_xyz](std::uint32_t k, std::uint32_t) {
        return cell_xyz + 3 * static_cast<std::size_t>(k);
    };
    visit_radius_neighbors(
        radius, point, voxel_size, map, stored_point,
        [&](std::uint32_t, float dx, float dy, float dz) {
            m00 += dx * dx;
            m10 += dy * dx;
            m11 += dy * dy;
            m20 += dz * dx;
            m21 += dz * dy;
            m22 += dz * dz;
        },
        &cache);
    Eigen::Matrix3f scatter;
    // The full symmetric matrix is filled by mirroring the six sums, entered row by row.
    scatter << m00, m10, m20, m10, m11, m21, m20, m21, m22;
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter, Eigen::ComputeEigenvectors);
    const Eigen::Vector3f& values = solver.eigenvalues();
    // Eigenvalues come back ascending, so column 0 is the direction of least spread, which is used
    // as the normal.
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
    // The cast is lossless because the check above keeps n at or below 2147483647.
    const auto n = static_cast<std::int32_t>(coords.n_rows);
    if (progress != nullptr) planekit::progress::reset_head(*progress, n);
    const std::vector<float> cell_xyz = gather_cell_ordered_coords(map, coords);
    // One lookup memo per thread of the region below.
    std::vector<planekit::CellLookupCache> caches(static_cast<std::size_t>(omp_get_max_threads()),
                                                  planekit::CellLookupCache(map));
    const auto row = [](float* rows, std::int32_t i) {
        return rows + 3 * static_cast<std::size_t>(i);
    };
    run_point_loop(
        n, progress,
        [&](std::int32_t i) {
            compute_point_features(radius, voxel_size, map,
                                   caches[static_cast<std::size_t>(omp_get_thread_num())],
                                   cell_xyz.data(), coords.xyz + 3 * static_cast<std::size_t>(i),
                                   row(eigenvalues, i), row(normals, i));
        },
        [&](std::int32_t i) {
            // Cancelled or failed rows get zeros in both outputs, so no row is left uninitialised.
            for (int c = 0; c < 3; ++c) row(eigenvalues, i)[c] = row(normals, i)[c] = 0.0f;
        });
}

}  // namespace features
