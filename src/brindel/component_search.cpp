#include "brindel/component_search.hpp"

#include <utility>

namespace brindel {

InlierReachIndex::InlierReachIndex(const PointCloud& cloud, const PointCloudKDTree& tree)
    : mirror_(cloud, tree), flags_(cloud.points.size(), 0) {}

void InlierReachIndex::begin(const std::vector<std::uint64_t>& inliers) {
    unreached_.assign(mirror_.num_nodes(), 0);
    for (std::uint64_t s : inliers) {
        flags_[s] = kInlier;
        const std::int32_t leaf = mirror_.leaf_of(s);
        if (leaf >= 0) ++unreached_[leaf];
    }
    // Children follow their parent in node order, so a reverse sweep has
    // completed every subtree before adding it to its parent.
    for (std::size_t node = mirror_.num_nodes(); node-- > 1;) {
        unreached_[mirror_.parent(static_cast<std::int32_t>(node))] += unreached_[node];
    }
}

void InlierReachIndex::end(const std::vector<std::uint64_t>& inliers) {
    for (std::uint64_t s : inliers) flags_[s] = 0;
}

void InlierReachIndex::reach(std::uint64_t point) {
    flags_[point] = kInlier | kReached;
    for (std::int32_t node = mirror_.leaf_of(point); node >= 0; node = mirror_.parent(node)) {
        --unreached_[node];
    }
}

void InlierReachIndex::reach_neighbors(const float* query, float radius,
                                       std::vector<std::uint64_t>& out) {
    // Reaching a point during the search only lowers counts, and a subtree
    // whose count is 0 holds nothing this search would keep.
    mirror_.radius_search(
        query, radius, [this](std::int32_t node) { return unreached_[node] == 0; },
        [this](std::uint32_t point) { return flags_[point] != kInlier; },
        [this, &out](std::size_t position) {
            const std::uint32_t point = mirror_.point_at(position);
            reach(point);
            out.push_back(point);
        });
}

std::vector<std::uint64_t> largest_inlier_component(const PointCloud& cloud,
                                                    InlierReachIndex& index,
                                                    const std::vector<std::uint64_t>& inliers,
                                                    float radius) {
    std::vector<std::uint64_t> best;
    if (inliers.empty()) return best;
    index.begin(inliers);
    std::vector<std::uint64_t> queue;
    for (std::uint64_t s : inliers) {
        if (!index.is_unreached_inlier(s)) continue;
        queue.clear();
        queue.push_back(s);
        index.reach(s);
        // First in, first out: the queue itself, read from `head`, is the
        // component in the order its points left the queue.
        for (std::size_t head = 0; head < queue.size(); ++head) {
            index.reach_neighbors(cloud.points[queue[head]].data(), radius, queue);
        }
        if (queue.size() > best.size()) std::swap(best, queue);
    }
    index.end(inliers);
    return best;
}

}  // namespace brindel
