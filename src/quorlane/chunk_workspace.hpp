#pragma once
/// The working state of one chunk on the worker that processes it: the chunk's
/// members numbered locally 0 .. M-1 (in ascending point order), which of them
/// are free (the pool) and which region holds each. A worker keeps one
/// workspace and reloads it for every chunk, so the buffers are allocated once
/// per worker, not per chunk.

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "quorlane/flat_maps.hpp"
#include "quorlane/grown_region.hpp"
#include "quorlane/point_pool.hpp"

namespace quorlane {

class ChunkWorkspace {
  public:
    /// Loads a chunk: `members` (ascending point indices), all free and in no
    /// region. `normals` holds one normal per point of the cloud (so its size
    /// is the number of points). Both are kept by reference until the next
    /// load.
    void load(const std::vector<std::uint32_t>& members,
              const std::vector<planekit::Vec3f>& normals);

    std::size_t size() const { return members_->size(); }

    // The growth domain (see region_growth.hpp).
    std::uint32_t local_of(std::uint32_t point) const { return local_.find(point); }
    std::uint32_t point_of(std::uint32_t local) const { return (*members_)[local]; }
    bool is_free(std::uint32_t local) const { return pool.contains(local); }
    void take(std::uint32_t local) { pool.remove(local); }
    void release(std::uint32_t local) { pool.insert(local); }
    planekit::Vec3f normal_of(std::uint32_t local) const { return (*normals_)[point_of(local)]; }

    /// The free members (local numbers).
    PointPool pool;
    /// Region index of each member (local number), kNoRegion when it is in no
    /// region. A member that is neither free nor in a region was a seed
    /// dropped by the seed gate (or belongs to the region being grown).
    std::vector<std::uint32_t> region_of;

  private:
    const std::vector<std::uint32_t>* members_ = nullptr;
    const std::vector<planekit::Vec3f>* normals_ = nullptr;
    PagedSlotMap local_;
};

/// The chunk's regions as the leftover passes see them: a point outside the
/// chunk is in no region, and an assigned point leaves the pool.
class ChunkRegionBook : public RegionBook {
  public:
    ChunkRegionBook(ChunkWorkspace& workspace, std::vector<GrownRegion>& regions)
        : RegionBook(regions), workspace_(workspace) {}

    std::uint32_t region_of(std::uint32_t point) const override {
        const std::uint32_t l = workspace_.local_of(point);
        return l == kAbsent ? kNoRegion : workspace_.region_of[l];
    }

    void assign(std::uint32_t point, std::uint32_t region) override {
        const std::uint32_t l = workspace_.local_of(point);
        workspace_.region_of[l] = region;
        if (workspace_.pool.contains(l)) workspace_.pool.remove(l);
        regions[region].points.push_back(point);
    }

  private:
    ChunkWorkspace& workspace_;
};

}  // namespace quorlane
