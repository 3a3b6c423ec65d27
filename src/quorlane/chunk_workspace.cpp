#include "quorlane/chunk_workspace.hpp"

namespace quorlane {

void ChunkWorkspace::load(const planekit::PointCloud& cloud,
                          const planekit::PointCloudKDTree& tree,
                          const std::vector<std::uint32_t>& members, bool compute_normals,
                          float radius) {
    cloud_ = &cloud;
    members_ = &members;
    const auto m = static_cast<std::uint32_t>(members.size());
    local_.reset(m);
    for (std::uint32_t l = 0; l < m; ++l) local_.insert(members[l], l);
    pool.fill(m);
    region_of.assign(m, kNoRegion);
    computed_normals_ = compute_normals;
    if (compute_normals) {
        normals_.resize(m);
        for (std::uint32_t l = 0; l < m; ++l) {
            normals_[l] = planekit::point_normal(cloud, tree, members[l], radius, neighbors_);
        }
    }
}

}  // namespace quorlane
