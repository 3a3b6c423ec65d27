#include "quorlane/chunk_grower.hpp"

#include <cmath>
#include <iostream>
#include <sstream>

#include "quorlane/seed_gate.hpp"
#include "quorlane/voxel_components.hpp"

namespace quorlane {

using planekit::PointCloud;
using planekit::PointCloudKDTree;

namespace {

/// One region growth from an admitted seed and its verdict: regions smaller
/// than `tau` give their points back and fail; the others are appended (split
/// into voxel-connected components first with `perform_cca`), and the attempt
/// succeeds when one appended region passes the acceptance test.
class RegionAttempt {
  public:
    RegionAttempt(const PointCloud& cloud, const PointCloudKDTree& tree,
                  const QuorlaneParams& params, ChunkWorkspace& workspace, GrowerScratch& scratch,
                  std::vector<GrownRegion>& regions)
        : cloud_(cloud),
          tree_(tree),
          params_(params),
          limits_(params),
          workspace_(workspace),
          scratch_(scratch),
          regions_(regions) {}

    bool run(std::uint32_t seed) {
        GrowingRegion& region = scratch_.region;
        grow_region(cloud_, tree_, limits_, workspace_, seed, true, scratch_.growth, region);
        if (region.points.size() < params_.tau) {
            for (const std::uint32_t l : region.points) workspace_.release(l);
            return false;
        }
        std::vector<std::uint32_t>& cloud_indices = scratch_.growth.cloud_indices;
        to_cloud_indices(workspace_, region.points, cloud_indices);
        if (!params_.perform_cca) {
            return append(GrownRegion{region.centroid, region.normal, cloud_indices},
                          region.points);
        }
        Components& comps = scratch_.leftovers.components;
        voxel_connected_components(cloud_, cloud_indices.data(), cloud_indices.size(),
                                   params_.epsilon, scratch_.leftovers.voxels, comps);
        bool success = false;
        for (std::size_t g = 0; g < comps.count(); ++g) {
            if (comps.size(g) < params_.tau) {
                for (const std::uint32_t* pos = comps.begin(g); pos != comps.end(g); ++pos) {
                    workspace_.release(region.points[*pos]);
                }
                continue;
            }
            GrownRegion part;
            component_locals_.clear();
            for (const std::uint32_t* pos = comps.begin(g); pos != comps.end(g); ++pos) {
                part.points.push_back(cloud_indices[*pos]);
                component_locals_.push_back(region.points[*pos]);
            }
            refit_region(part, cloud_);
            success = append(std::move(part), component_locals_) || success;
        }
        return success;
    }

  private:
    /// Appends a region whose members have the local numbers `locals`; true
    /// when it passes the acceptance test with its plane as it stands.
    bool append(GrownRegion&& region, const std::vector<std::uint32_t>& locals) {
        const auto index = static_cast<std::uint32_t>(regions_.size());
        for (const std::uint32_t l : locals) workspace_.region_of[l] = index;
        const bool accepted =
            passes_average_distance(cloud_, region.points.data(), region.points.size(),
                                    region.centroid, region.normal, params_);
        regions_.push_back(std::move(region));
        return accepted;
    }

    const PointCloud& cloud_;
    const PointCloudKDTree& tree_;
    const QuorlaneParams& params_;
    const GrowthLimits limits_;
    ChunkWorkspace& workspace_;
    GrowerScratch& scratch_;
    std::vector<GrownRegion>& regions_;
    std::vector<std::uint32_t> component_locals_;
};

void print_attempt_line(std::uint64_t failed, float fail_rate, float threshold, std::size_t regions,
                        std::size_t remaining) {
    std::ostringstream line;
    line << "Region attempts: failed=" << failed << "\trolling_fail_rate=" << fail_rate << "/"
         << threshold << "\tregions=" << regions << "\tremaining=" << remaining << "\n";
    // One write per line, without a lock: lines of different chunks may
    // interleave, but less so than piecewise output would.
    std::cout << line.str() << std::flush;
}

}  // namespace

std::vector<GrownRegion> grow_regions_in_chunk(const PointCloud& cloud,
                                               const PointCloudKDTree& tree,
                                               const QuorlaneParams& params,
                                               const GrowProgress& progress,
                                               ChunkWorkspace& workspace, GrowerScratch& scratch) {
    std::vector<GrownRegion> regions;
    RegionAttempt attempt(cloud, tree, params, workspace, scratch, regions);
    OutcomeRing ring(params.failrate_window);
    std::uint64_t attempts = 0;
    std::uint64_t failed = 0;
    auto emit = [&](std::uint8_t phase) {
        if (!progress) return;
        QuorlaneRuntime snapshot;
        snapshot.attempts = attempts;
        snapshot.failed = failed;
        snapshot.fail_rate = ring.fail_rate();
        snapshot.fail_threshold = params.failrate_threshold;
        snapshot.remaining = workspace.pool.size();
        snapshot.regions = regions.size();
        snapshot.phase = phase;
        progress(snapshot);
    };

    FailedSeeds& failed_seeds = scratch.failed_seeds;
    failed_seeds.reset(workspace.size());
    std::uint64_t repeated_failures = 0;  // attempts since every free point failed
    std::mt19937& generator = seed_generator();
    while (!workspace.pool.empty()) {
        if (ring.full() && ring.fail_rate() >= params.failrate_threshold) break;
        if (failed_seeds.covers(workspace.pool.size()) &&
            (std::isnan(params.failrate_threshold) || repeated_failures == kMaxRepeatedFailures)) {
            break;
        }
        const std::uint32_t seed = workspace.pool.draw(generator);
        ++attempts;
        bool success = false;
        if (failed_seeds.contains(seed)) {
            // Passed the gate before (whose answer never changes) and failed
            // on this very pool: it fails again, leaving the pool as it is.
            if (failed_seeds.covers(workspace.pool.size())) ++repeated_failures;
        } else if (!passes_seed_gate(workspace.point_of(seed), cloud, tree, params,
                                     scratch.growth.neighbors)) {
            workspace.take(seed);  // dropped for good: in no region and not free
            failed_seeds.pool_changed();
            ++failed;
            ring.record(1);
            emit(0);
            continue;
        } else {
            const std::size_t regions_before = regions.size();
            success = attempt.run(seed);
            if (regions.size() == regions_before) {
                failed_seeds.add(seed);  // every point it took is free again
            } else {
                failed_seeds.pool_changed();
            }
        }
        failed = success ? 0 : failed + 1;
        ring.record(success ? 0 : 1);
        emit(0);
        if (params.verbose) {
            print_attempt_line(failed, ring.fail_rate(), params.failrate_threshold, regions.size(),
                               workspace.pool.size());
        }
    }
    emit(1);

    std::vector<std::uint32_t>& free_points = scratch.free_points;
    to_cloud_indices(workspace, workspace.pool.items(), free_points);
    ChunkRegionBook book(workspace, regions);
    absorb_chunk_leftovers(cloud, tree, params, book, free_points, scratch.leftovers);
    return regions;
}

}  // namespace quorlane
