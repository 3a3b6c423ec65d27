/*
 * Splits the cloud into blocks of 4096 point indices run through run_tasks. Each runner the
 * factory makes keeps its own neighbour buffer, and each block writes only its own slice of the
 * preallocated result.
 */
#include "quorlane/point_normals.hpp"

#include <algorithm>
#include <memory>

#include "quorlane/worker_threads.hpp"

namespace quorlane {

std::vector<planekit::Vec3f> compute_point_normals(const planekit::PointCloud& cloud,
                                                   const planekit::PointCloudKDTree& tree,
                                                   float radius, std::size_t workers) {
    constexpr std::size_t kBlock = 4096;
    const std::size_t n = cloud.points.size();
    std::vector<planekit::Vec3f> normals(n);
    // The block count rounds up: 10000 points give 3 blocks, the last covering 8192 to 9999.
    run_tasks((n + kBlock - 1) / kBlock, workers, [&]() -> TaskRunner {
        auto neighbors = std::make_shared<planekit::NeighborList>();
        return [&, neighbors](std::size_t block) {
            const std::size_t end = std::min(n, (block + 1) * kBlock);
            for (std::size_t i = block * kBlock; i < end; ++i) {
                normals[i] = planekit::point_normal(cloud, tree, i, radius, *neighbors);
            }
        };
    });
    return normals;
}

}  // namespace quorlane
