#pragma once
/// The chunk grower: random seeds from the chunk's free points, screened by
/// the seed gate, each grown into a region, until the pool is empty or too
/// many recent attempts failed; then the leftover absorption.

#include <cstdint>
#include <functional>
#include <vector>

#include "common/point_cloud.hpp"
#include "quorlane/chunk_workspace.hpp"
#include "quorlane/grown_region.hpp"
#include "quorlane/leftovers.hpp"
#include "quorlane/params.hpp"
#include "quorlane/progress.hpp"
#include "quorlane/region_growth.hpp"

namespace quorlane {

/// Receives the grower's snapshots; may be empty (then none is built).
using GrowProgress = std::function<void(const QuorlaneRuntime&)>;

/// Everything one worker reuses from chunk to chunk.
struct GrowerScratch {
    GrowthBuffers growth;
    GrowingRegion region;
    LeftoverScratch leftovers;
    std::vector<std::uint32_t> free_points;
};

/// The last W attempt outcomes (1 failed, 0 succeeded) and their failure
/// count. Storage grows with the outcomes actually recorded, so a huge window
/// costs nothing until it is used.
class OutcomeRing {
  public:
    explicit OutcomeRing(std::uint64_t window) : window_(window == 0 ? 1 : window) {}

    bool full() const { return outcomes_.size() == window_; }
    float fail_rate() const {
        return outcomes_.empty()
                   ? 0.0f
                   : static_cast<float>(failures_) / static_cast<float>(outcomes_.size());
    }
    void record(std::uint8_t outcome) {
        if (!full()) {
            outcomes_.push_back(outcome);
        } else {
            failures_ -= outcomes_[oldest_];
            outcomes_[oldest_] = outcome;
            oldest_ = (oldest_ + 1) % window_;
        }
        failures_ += outcome;
    }

  private:
    std::uint64_t window_;
    std::vector<std::uint8_t> outcomes_;
    std::uint64_t failures_ = 0;
    std::uint64_t oldest_ = 0;
};

/// Grows the regions of the chunk loaded in `workspace` (whose pool holds all
/// its members) and returns them, their points as cloud indices. Afterwards
/// `workspace.region_of` maps every region point to its region, the pool holds
/// the points left over, and a seed dropped by the gate is in neither. Every
/// neighbour search covers the whole cloud; what lies outside the chunk is
/// ignored. Sends a snapshot to `progress` after every attempt and once (phase
/// 1) after the attempt loop; prints a line per gated attempt when `verbose`.
/// Runs on the chunk's thread; reads the cloud, the tree and the parameters.
std::vector<GrownRegion> grow_regions_in_chunk(const planekit::PointCloud& cloud,
                                               const planekit::PointCloudKDTree& tree,
                                               const QuorlaneParams& params,
                                               const GrowProgress& progress,
                                               ChunkWorkspace& workspace, GrowerScratch& scratch);

}  // namespace quorlane
