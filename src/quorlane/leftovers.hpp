#pragma once
/// Second chances for points that belong to no region: the absorption that
/// ends every chunk's growth, and the reassignment that runs per chunk and
/// once over the whole cloud. Both first offer voxel-connected groups of
/// leftover points to the regions their neighbours belong to, then single
/// points to the region their nearest region neighbours suggest.

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "quorlane/grown_region.hpp"
#include "quorlane/params.hpp"
#include "quorlane/voxel_components.hpp"

namespace quorlane {

/// Reusable buffers of the leftover passes (one per thread).
struct LeftoverScratch {
    VoxelScratch voxels;
    Components components;
    planekit::NeighborList neighbors;
    std::vector<std::uint32_t> candidates;
    std::vector<std::uint32_t> group;
    std::vector<std::uint32_t> touched;
    std::vector<std::uint8_t> is_touched;
};

/// The region neighbour that wins the point pass for one point. The rule is
/// stated over the neighbours in ascending squared distance: the nearest is
/// taken first and a later one replaces it only with a strictly smaller score.
/// Its outcome needs no sort: the nearest neighbour when its score is NaN
/// (nothing compares below NaN), otherwise the smallest score, ties going to
/// the nearer neighbour. Neighbours at equal distance may come in any order.
class PointPassChoice {
  public:
    void offer(std::uint32_t region, float d2, float score, float plane_distance) {
        if (nearest_ == kNoRegion || d2 < nearest_d2_) {
            nearest_ = region;
            nearest_d2_ = d2;
            nearest_score_ = score;
            nearest_distance_ = plane_distance;
        }
        if (score == score && (best_ == kNoRegion || score < best_score_ ||
                               (score == best_score_ && d2 < best_d2_))) {
            best_ = region;
            best_d2_ = d2;
            best_score_ = score;
            best_distance_ = plane_distance;
        }
    }

    /// The winning region (kNoRegion when nothing was offered) and its plane
    /// distance.
    std::uint32_t region() const {
        return nearest_ == kNoRegion || nearest_score_ != nearest_score_ ? nearest_ : best_;
    }
    float plane_distance() const {
        return nearest_ == kNoRegion || nearest_score_ != nearest_score_ ? nearest_distance_
                                                                         : best_distance_;
    }

  private:
    std::uint32_t nearest_ = kNoRegion;
    float nearest_d2_ = 0.0f, nearest_score_ = 0.0f, nearest_distance_ = 0.0f;
    std::uint32_t best_ = kNoRegion;
    float best_d2_ = 0.0f, best_score_ = 0.0f, best_distance_ = 0.0f;
};

/// The whole cloud's regions as the label array records them (label >= 0 is
/// the region index).
class LabelRegionBook : public RegionBook {
  public:
    LabelRegionBook(std::vector<std::int32_t>& labels, std::vector<GrownRegion>& regions)
        : RegionBook(regions), labels_(labels) {}

    std::uint32_t region_of(std::uint32_t point) const override {
        const std::int32_t label = labels_[point];
        return label >= 0 ? static_cast<std::uint32_t>(label) : kNoRegion;
    }

    void assign(std::uint32_t point, std::uint32_t region) override {
        labels_[point] = static_cast<std::int32_t>(region);
        regions[region].points.push_back(point);
    }

  private:
    std::vector<std::int32_t>& labels_;
};

/// Absorption at the end of a chunk's growth. `free_points` (cloud indices)
/// are the chunk's free points. Group pass (only with regions): each
/// voxel-connected group of fewer than `tau` free points moves as a whole into
/// the neighbouring region whose plane fits it best on average, when that mean
/// plane distance is at most `epsilon_multiplier` * `epsilon`; regions that
/// received a group are refitted once. Point pass: each point still free joins
/// the region of its best-scoring region neighbour when its plane distance is
/// strictly below the bound. Runs on the chunk's thread; reads the cloud and
/// the tree.
void absorb_chunk_leftovers(const planekit::PointCloud& cloud,
                            const planekit::PointCloudKDTree& tree, const QuorlaneParams& params,
                            RegionBook& book, const std::vector<std::uint32_t>& free_points,
                            LeftoverScratch& scratch);

/// Reassignment of the points `unassigned` (cloud indices, none in a region).
/// Component pass: each point of a voxel-connected group of them joins the
/// closest plane among the regions that the group's neighbours belong to,
/// within the bound (<=); touched regions are refitted once. Point pass: as in
/// the absorption, with the bound non-strict. With `labels` and
/// `fresh_labels`, every group still unassigned then gets a new label of its
/// own (numbered on from the largest label), so that no label stays negative;
/// without regions only that last step runs. Reads the cloud and the tree.
void reassign_leftovers(const planekit::PointCloud& cloud, const planekit::PointCloudKDTree& tree,
                        RegionBook& book, const std::vector<std::uint32_t>& unassigned,
                        const QuorlaneParams& params, std::vector<std::int32_t>* labels,
                        bool fresh_labels, LeftoverScratch& scratch);

}  // namespace quorlane
