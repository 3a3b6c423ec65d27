#pragma once
/// Growing one region at a time from a seed the caller picks: a session keeps
/// the cloud, its normals, the KD-tree and the parameters, and every grow runs
/// the chunk grower's breadth-first growth once over the whole cloud.

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "common/point_cloud.hpp"
#include "quorlane/grown_region.hpp"
#include "quorlane/params.hpp"
#include "quorlane/region_growth.hpp"
#include "quorlane/spatial_order.hpp"
#include "quorlane/voxel_components.hpp"

namespace quorlane {

/// The working memory of one grow, and its growth domain (all points of the
/// cloud, numbered by their own index). Membership of the growing region is a
/// generation stamp per point, so a new grow starts by bumping the generation
/// instead of filling a pool of N points: its cost follows the region, not the
/// cloud. One object serves one grow at a time.
class SeedGrowth {
  public:
    /// Starts a grow over a cloud of `n` points with the given normals (one
    /// per point, kept by reference): every point free.
    void begin(std::size_t n, const std::vector<planekit::Vec3f>& normals);

    std::uint32_t local_of(std::uint32_t point) const { return point; }
    std::uint32_t point_of(std::uint32_t local) const { return local; }
    bool is_free(std::uint32_t p) const { return stamp_[p] != generation_; }
    void take(std::uint32_t p) { stamp_[p] = generation_; }
    void release(std::uint32_t p) { stamp_[p] = 0; }
    planekit::Vec3f normal_of(std::uint32_t p) const { return (*normals_)[p]; }

    std::uint32_t generation() const { return generation_; }
    /// For tests: the next begin() then wraps the generation around.
    void set_generation(std::uint32_t g) { generation_ = g; }

    GrowthBuffers growth;
    GrowingRegion region;
    VoxelScratch voxels;
    Components components;

  private:
    std::vector<std::uint32_t> stamp_;  // == generation_: in the growing region
    std::uint32_t generation_ = 0;
    const std::vector<planekit::Vec3f>* normals_ = nullptr;
};

/// One region grown from `seed` over the whole cloud (its normals in
/// `cloud.normals`): nothing when the seed is out of range or fails the seed
/// gate; otherwise the breadth-first growth with refits, in which the re-test
/// never removes the seed; with `perform_cca` only the voxel-connected part
/// holding the seed remains; the plane is refitted, and a region below `tau`
/// is emptied (keeping that plane). The region's points come in growth order.
/// Reads the cloud and the tree only; `scratch` belongs to the caller.
GrownRegion grow_from_seed(const planekit::PointCloud& cloud,
                           const planekit::PointCloudKDTree& tree, std::uint64_t seed,
                           const QuorlaneParams& params, SeedGrowth& scratch);

/// The record behind `SeededGrower`: the point record, the KD-tree over it and
/// the parameters, fixed after construction. grow() may run on several
/// threads at once: each call borrows a SeedGrowth of its own from an idle
/// list (creating one when none is idle) and gives it back afterwards.
class SeededGrowerSession {
  public:
    /// Takes the points (and, when provided, one normal per point), stores
    /// them in spatial order and builds the KD-tree over them on the calling
    /// thread.
    SeededGrowerSession(planekit::PointCloud cloud, const QuorlaneParams& params);
    SeededGrowerSession(const SeededGrowerSession&) = delete;
    SeededGrowerSession& operator=(const SeededGrowerSession&) = delete;

    /// Replaces the normals by radius-neighbourhood normals (radius value
    /// `epsilon`) of every point, computed on all hardware threads.
    void estimate_normals();

    std::size_t size() const { return cloud_.points.size(); }

    /// The points of the region grown from `seed` (below size()), as the
    /// caller's indices, ascending.
    std::vector<std::uint32_t> grow(std::uint64_t seed) const;

  private:
    SpatialOrder order_;
    std::vector<std::uint32_t> storage_of_;  // caller index -> storage position
    planekit::PointCloud cloud_;             // in storage order
    std::unique_ptr<planekit::PointCloudKDTree> tree_;
    QuorlaneParams params_;
    mutable std::mutex idle_mutex_;
    mutable std::vector<std::unique_ptr<SeedGrowth>> idle_;
};

}  // namespace quorlane
