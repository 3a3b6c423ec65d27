/*
 * Loads one chunk: maps each member's cloud index to its local number, marks every member free and
 * in no region.
 */
#include "quorlane/chunk_workspace.hpp"

namespace quorlane {

void ChunkWorkspace::load(const std::vector<std::uint32_t>& members,
                          const std::vector<planekit::Vec3f>& normals) {
    members_ = &members;
    normals_ = &normals;
    const auto m = static_cast<std::uint32_t>(members.size());
    // Sized by the cloud's point count, since lookups such as ChunkRegionBook::region_of pass any
    // cloud point, not only members.
    local_.reset(normals.size());
    for (std::uint32_t l = 0; l < m; ++l) local_.insert(members[l], l);
    pool.fill(m);
    region_of.assign(m, kNoRegion);
}

}  // namespace quorlane
