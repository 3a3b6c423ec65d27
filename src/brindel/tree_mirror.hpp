#pragma once
/// A flat, cache-friendly copy of a PointCloudKDTree with its own exact radius
/// search. The search walks the nodes exactly as the tree's exact, unsorted
/// radius search does (same child order, same float pruning arithmetic, same
/// distance formula), so it finds the same points in the same order; it reads
/// the points from a copy laid out in the tree's leaf order and lets the
/// caller skip whole subtrees.

#include <array>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace brindel {

using planekit::PointCloud;
using planekit::PointCloudKDTree;
using planekit::Vec3f;

class KDTreeMirror {
public:
    /// Copies the nodes of `tree` and the points of `cloud` (the cloud the
    /// tree was built over) in leaf order. Neither needs to outlive the mirror.
    KDTreeMirror(const PointCloud& cloud, const PointCloudKDTree& tree);

    std::size_t num_nodes() const { return nodes_.size(); }
    /// Parent of a node, -1 for the root (node 0). Children come after their
    /// parent in node order.
    std::int32_t parent(std::int32_t node) const { return parent_[node]; }
    /// The leaf holding a point, -1 for a point the tree leaves out.
    std::int32_t leaf_of(std::uint64_t point) const { return leaf_of_point_[point]; }
    /// The point at a position of the leaf order, and its coordinates.
    std::uint32_t point_at(std::size_t position) const { return order_[position]; }
    const Vec3f& coords_at(std::size_t position) const { return ordered_points_[position]; }
    /// Indices of the points the tree holds, in leaf order.
    const std::vector<std::uint32_t>& leaf_order() const { return order_; }

    /// Calls visit(position) for each point, in the tree's traversal order,
    /// whose squared distance to `query` is strictly below `radius`, except
    /// that subtrees for which skip_node(node) is true and points for which
    /// skip_point(index) is true are passed over. Skipping never reorders the
    /// rest. With nothing skipped, the points are exactly those of the tree's
    /// radius search with eps 0, in its unsorted order.
    template <class SkipNode, class SkipPoint, class Visit>
    void radius_search(const float* query, float radius, SkipNode&& skip_node,
                       SkipPoint&& skip_point, Visit&& visit) const {
        if (nodes_.empty()) return;
        std::array<float, 3> dists{0.0f, 0.0f, 0.0f};
        float distsq = 0.0f;
        for (int d = 0; d < 3; ++d) {
            if (query[d] < box_low_[d]) {
                dists[d] = (query[d] - box_low_[d]) * (query[d] - box_low_[d]);
                distsq += dists[d];
            }
            if (query[d] > box_high_[d]) {
                dists[d] = (query[d] - box_high_[d]) * (query[d] - box_high_[d]);
                distsq += dists[d];
            }
        }
        search_level(0, query, radius, distsq, dists, skip_node, skip_point, visit);
    }

private:
    struct Node {
        std::int32_t child1 = -1;  // -1 for a leaf
        std::int32_t child2 = -1;
        std::int32_t divfeat = 0;
        float divlow = 0.0f;
        float divhigh = 0.0f;
        std::uint32_t left = 0;  // leaf: positions [left, right) of the leaf order
        std::uint32_t right = 0;
    };

    std::int32_t copy_node(const PointCloudKDTree::Node* node, std::int32_t parent);

    template <class SkipNode, class SkipPoint, class Visit>
    void search_level(std::int32_t node_id, const float* query, float radius, float mindistsq,
                      std::array<float, 3>& dists, SkipNode& skip_node, SkipPoint& skip_point,
                      Visit& visit) const {
        if (skip_node(node_id)) return;
        const Node& node = nodes_[node_id];
        if (node.child1 < 0) {
            for (std::uint32_t i = node.left; i < node.right; ++i) {
                if (skip_point(order_[i])) continue;
                const Vec3f& p = ordered_points_[i];
                const float d0 = query[0] - p[0];
                const float d1 = query[1] - p[1];
                const float d2 = query[2] - p[2];
                if ((d0 * d0 + d1 * d1) + d2 * d2 < radius) visit(i);
            }
            return;
        }
        const std::int32_t feat = node.divfeat;
        const float val = query[feat];
        const float diff1 = val - node.divlow;
        const float diff2 = val - node.divhigh;
        std::int32_t best_child, other_child;
        float cut_dist;
        if ((diff1 + diff2) < 0) {
            best_child = node.child1;
            other_child = node.child2;
            cut_dist = (val - node.divhigh) * (val - node.divhigh);
        } else {
            best_child = node.child2;
            other_child = node.child1;
            cut_dist = (val - node.divlow) * (val - node.divlow);
        }
        search_level(best_child, query, radius, mindistsq, dists, skip_node, skip_point, visit);
        const float dst = dists[feat];
        mindistsq = mindistsq + cut_dist - dst;
        dists[feat] = cut_dist;
        if (mindistsq <= radius) {
            search_level(other_child, query, radius, mindistsq, dists, skip_node, skip_point,
                         visit);
        }
        dists[feat] = dst;
    }

    std::array<float, 3> box_low_{};
    std::array<float, 3> box_high_{};
    std::vector<Node> nodes_;  // pre-order, root first
    std::vector<std::int32_t> parent_;
    std::vector<std::int32_t> leaf_of_point_;
    std::vector<std::uint32_t> order_;
    std::vector<Vec3f> ordered_points_;
};

}  // namespace brindel
