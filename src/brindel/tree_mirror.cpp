/*
 * Builds the flat mirror of a PointCloudKDTree. It copies the tree's leaf-order index list, the
 * points in that order and the root box. It then copies the node tree recursively in pre-order,
 * recording each node's parent and, for each indexed point, the leaf that holds it.
 */
#include "brindel/tree_mirror.hpp"

namespace brindel {

KDTreeMirror::KDTreeMirror(const PointCloud& cloud, const PointCloudKDTree& tree)
    : order_(tree.vAcc) {
    const std::size_t n = cloud.points.size();
    leaf_of_point_.assign(n, -1);
    // Points the tree leaves out (non-finite coordinates) keep leaf -1.
    if (tree.root_node == nullptr || order_.empty()) return;
    ordered_points_.resize(order_.size());
    for (std::size_t i = 0; i < order_.size(); ++i) ordered_points_[i] = cloud.points[order_[i]];
    for (int d = 0; d < 3; ++d) {
        box_low_[d] = tree.root_bbox[d].low;
        box_high_[d] = tree.root_bbox[d].high;
    }
    // A capacity hint only; push_back grows both vectors past it when needed.
    nodes_.reserve(n / 4 + 1);
    parent_.reserve(n / 4 + 1);
    copy_node(tree.root_node, -1);
}

std::int32_t KDTreeMirror::copy_node(const PointCloudKDTree::Node* node, std::int32_t parent) {
    // The id is taken before the children are copied, so a parent precedes its subtree and ids
    // come out in pre-order.
    const auto id = static_cast<std::int32_t>(nodes_.size());
    nodes_.emplace_back();
    parent_.push_back(parent);
    // A leaf has both children null. Its [left, right) range indexes `order_`, and each point in
    // it gets this leaf's id.
    if (node->child1 == nullptr && node->child2 == nullptr) {
        Node& leaf = nodes_[id];
        leaf.left = static_cast<std::uint32_t>(node->node_type.lr.left);
        leaf.right = static_cast<std::uint32_t>(node->node_type.lr.right);
        for (std::uint32_t i = leaf.left; i < leaf.right; ++i) leaf_of_point_[order_[i]] = id;
        return id;
    }
    nodes_[id].divfeat = node->node_type.sub.divfeat;
    nodes_[id].divlow = node->node_type.sub.divlow;
    nodes_[id].divhigh = node->node_type.sub.divhigh;
    // The children are stored only after both recursive calls, because their emplace_back may
    // reallocate `nodes_` and invalidate a reference held across the calls.
    const std::int32_t child1 = copy_node(node->child1, id);
    const std::int32_t child2 = copy_node(node->child2, id);
    nodes_[id].child1 = child1;
    nodes_[id].child2 = child2;
    return id;
}

}  // namespace brindel
