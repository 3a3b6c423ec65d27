/*
 * Grows single regions from seeds the caller picks, over a whole cloud. A SeededGrowerSession
 * stores the cloud in spatial order and maps the caller's seed to its storage position. It borrows
 * a SeedGrowth scratch from a mutex-guarded idle list and hands it to grow_from_seed, which resets
 * the scratch's stamps, applies the seed gate, grows the region, optionally keeps the seed's voxel
 * component, refits the plane and drops regions below tau. Storage positions are mapped back to
 * caller indices and sorted before they are returned.
 */
#include "quorlane/seeded_grower.hpp"

#include <algorithm>

#include "quorlane/point_normals.hpp"
#include "quorlane/seed_gate.hpp"
#include "quorlane/worker_threads.hpp"

namespace quorlane {

using planekit::PointCloud;
using planekit::PointCloudKDTree;

// A changed point count reallocates the stamps at zero and restarts the generation, so the
// increment below makes it 1 and every point reads as free.
void SeedGrowth::begin(std::size_t n, const std::vector<planekit::Vec3f>& normals) {
    normals_ = &normals;
    if (stamp_.size() != n) {
        stamp_.assign(n, 0);
        generation_ = 0;
    }
    // For example, generation 0xFFFFFFFF increments to 0 here and restarts at 1, a value that
    // points stamped in the previous cycle may still carry.
    if (++generation_ == 0) {  // wrapped: old stamps could match again
        std::fill(stamp_.begin(), stamp_.end(), 0);
        generation_ = 1;
    }
}

GrownRegion grow_from_seed(const PointCloud& cloud, const PointCloudKDTree& tree,
                           std::uint64_t seed, const QuorlaneParams& params, SeedGrowth& scratch) {
    GrownRegion result;
    const std::size_t n = cloud.points.size();
    // The range check comes before the 32-bit cast, so a seed such as 2^32 cannot truncate to
    // index 0.
    if (seed >= n) return result;
    const auto s = static_cast<std::uint32_t>(seed);
    const GrowthLimits limits(params);
    scratch.begin(n, cloud.normals);
    if (!passes_seed_gate(s, cloud, tree, params, scratch.growth.neighbors)) return result;

    GrowingRegion& region = scratch.region;
    grow_region(cloud, tree, limits, scratch, s, false, scratch.growth, region);
    if (params.perform_cca) {
        voxel_connected_components(cloud, region.points.data(), region.points.size(),
                                   params.epsilon, scratch.voxels, scratch.components);
        // The seed is the region's first point (no re-test removes it), so its
        // component is the one holding position 0.
        const Components& comps = scratch.components;
        // Components are numbered by their first position, so with the seed at position 0 the
        // match is group 0.
        for (std::size_t g = 0; g < comps.count(); ++g) {
            if (std::find(comps.begin(g), comps.end(g), 0u) == comps.end(g)) continue;
            for (const std::uint32_t* pos = comps.begin(g); pos != comps.end(g); ++pos) {
                result.points.push_back(region.points[*pos]);
            }
            break;
        }
    } else {
        result.points = region.points;
    }
    refit_region(result, cloud);
    // Emptying keeps the centroid and normal set by the refit.
    if (result.points.size() < params.tau) result.points.clear();
    return result;
}

namespace {

PointCloud in_storage_order(PointCloud cloud, const SpatialOrder& order) {
    order.to_storage(cloud.points);
    order.to_storage(cloud.normals);
    return cloud;
}

}  // namespace

// Members initialise in declaration order, so order_ and storage_of_ read cloud.points before
// cloud_ takes the cloud by move.
SeededGrowerSession::SeededGrowerSession(PointCloud cloud, const QuorlaneParams& params)
    : order_(cloud.points),
      storage_of_(cloud.points.size()),
      cloud_(in_storage_order(std::move(cloud), order_)),
      // Built in place from make_kdtree's result (the tree cannot be moved).
      tree_(new planekit::PointCloudKDTree(planekit::make_kdtree(cloud_))),
      params_(params) {
    // Inverts the order: if storage position 0 holds caller point 7, then storage_of_[7] = 0.
    for (std::uint32_t i = 0; i < storage_of_.size(); ++i) storage_of_[order_.input_index(i)] = i;
}

void SeededGrowerSession::estimate_normals() {
    cloud_.normals = compute_point_normals(cloud_, *tree_, params_.epsilon, hardware_workers());
}

std::vector<std::uint32_t> SeededGrowerSession::grow(std::uint64_t seed) const {
    std::unique_ptr<SeedGrowth> scratch;
    {
        std::lock_guard<std::mutex> lock(idle_mutex_);
        // Reusing an idle scratch keeps its stamp array, so a later grow over the same cloud skips
        // reallocating N stamps.
        if (!idle_.empty()) {
            scratch = std::move(idle_.back());
            idle_.pop_back();
        }
    }
    if (!scratch) scratch = std::make_unique<SeedGrowth>();
    const QuorlaneParams params = params_;
    // An out-of-range seed passes through unmapped, and grow_from_seed's range check then returns
    // an empty region.
    const std::uint64_t start = seed < storage_of_.size() ? storage_of_[seed] : seed;
    std::vector<std::uint32_t> points =
        grow_from_seed(cloud_, *tree_, start, params, *scratch).points;
    {
        std::lock_guard<std::mutex> lock(idle_mutex_);
        // The list ends up holding as many scratches as grows ever ran at once.
        idle_.push_back(std::move(scratch));
    }
    for (std::uint32_t& p : points) p = order_.input_index(p);
    std::sort(points.begin(), points.end());
    return points;
}

}  // namespace quorlane
