#pragma once
/// The component cut of plane RANSAC: the largest connected component of a
/// plane's inliers under the cluster radius, found breadth-first over the
/// KD-tree.

#include <cstdint>
#include <vector>

#include "brindel/tree_mirror.hpp"

namespace brindel {

/// Radius searches over a KDTreeMirror restricted to the inliers of one
/// component search that have not been reached yet. It keeps, per node, how
/// many such inliers lie below it and skips subtrees with none: inside a
/// plane that is already swept most of a neighbourhood costs nothing, while
/// the points found and their order stay those of the tree's radius search.
class InlierReachIndex {
public:
    /// Builds the mirror of `tree` over `cloud` (the cloud the tree indexes).
    InlierReachIndex(const PointCloud& cloud, const PointCloudKDTree& tree);

    /// Starts a search over `inliers` (distinct point indices): they become
    /// the only points to reach, none reached yet.
    void begin(const std::vector<std::uint64_t>& inliers);
    /// Clears the marks of `inliers` (the list given to begin).
    void end(const std::vector<std::uint64_t>& inliers);

    bool is_unreached_inlier(std::uint64_t point) const { return flags_[point] == kInlier; }
    /// Marks an inlier reached.
    void reach(std::uint64_t point);

    /// Reaches and appends to `out`, in the tree's traversal order, every
    /// unreached inlier whose squared distance to `query` is strictly below
    /// `radius` (a radius value compared with SQUARED distances).
    void reach_neighbors(const float* query, float radius, std::vector<std::uint64_t>& out);

private:
    static constexpr std::uint8_t kInlier = 1;
    static constexpr std::uint8_t kReached = 2;

    KDTreeMirror mirror_;
    std::vector<std::uint32_t> unreached_;  // per node: unreached inliers below it
    std::vector<std::uint8_t> flags_;       // per point: kInlier, kReached
};

/// The largest connected component of `inliers` (ascending point indices):
/// two inliers are linked when their squared distance is strictly below
/// `radius`. Breadth-first from each unreached inlier in list order; a later
/// component replaces the best only when strictly larger. The points come in
/// the order they left the queue, which follows the tree's neighbour order.
/// `index` is built over the same cloud and tree and is left reusable.
std::vector<std::uint64_t> largest_inlier_component(const PointCloud& cloud,
                                                    InlierReachIndex& index,
                                                    const std::vector<std::uint64_t>& inliers,
                                                    float radius);

}  // namespace brindel
