#pragma once
/// The chunk grower: random seeds from the chunk's free points, screened by
/// the seed gate, each grown into a region, until the pool is empty or too
/// many recent attempts failed; then the leftover absorption.

#include <algorithm>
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

/// The seeds (chunk-local numbers) that failed since the pool last changed.
///
/// An attempt that appends no region gives every point it took back, so the
/// pool is as it was; and what grows from a seed depends only on the pool. So
/// until the pool changes, a seed that failed fails again without anything to
/// grow, and once every free point has failed no attempt can change the
/// chunk's regions any more: only the fail rate moves on.
class FailedSeeds {
public:
    /// Starts a chunk of `members` points (all stamps cleared when the epoch
    /// counter wraps or the chunk is larger than any before).
    void reset(std::size_t members) {
        if (stamp_.size() < members) stamp_.assign(members, 0);
        new_epoch();
    }
    /// Some point joined a region or was dropped: earlier failures may not repeat.
    void pool_changed() { new_epoch(); }
    void add(std::uint32_t seed) {
        stamp_[seed] = epoch_;
        ++count_;
    }
    bool contains(std::uint32_t seed) const { return stamp_[seed] == epoch_; }
    /// Every point of a pool of `pool_size` has failed since the last change.
    bool covers(std::size_t pool_size) const { return count_ == pool_size; }

private:
    void new_epoch() {
        count_ = 0;
        if (++epoch_ == 0) {
            std::fill(stamp_.begin(), stamp_.end(), 0);
            epoch_ = 1;
        }
    }

    std::vector<std::uint32_t> stamp_;  // epoch of each local point's last failure
    std::uint32_t epoch_ = 0;
    std::size_t count_ = 0;
};

/// Attempts the grower still makes once every free point has failed since the
/// pool last changed, waiting for the rolling fail rate to reach its threshold
/// (each is a draw and a recorded failure; nothing is grown). A window so
/// large, or a NaN threshold, that the rate cannot stop the loop within them
/// would make it run on for ever with nothing left to change: it ends there.
inline constexpr std::uint64_t kMaxRepeatedFailures = 65536;

/// Everything one worker reuses from chunk to chunk.
struct GrowerScratch {
    GrowthBuffers growth;
    GrowingRegion region;
    LeftoverScratch leftovers;
    std::vector<std::uint32_t> free_points;
    FailedSeeds failed_seeds;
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
/// The loop ends when the pool is empty, when the rolling fail rate reaches
/// its threshold, or kMaxRepeatedFailures attempts after every free point has
/// failed (at once for a NaN threshold). Runs on the chunk's thread; reads the
/// cloud, the tree and the parameters.
std::vector<GrownRegion> grow_regions_in_chunk(const planekit::PointCloud& cloud,
                                               const planekit::PointCloudKDTree& tree,
                                               const QuorlaneParams& params,
                                               const GrowProgress& progress,
                                               ChunkWorkspace& workspace, GrowerScratch& scratch);

}  // namespace quorlane
