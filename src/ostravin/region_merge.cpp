#include "ostravin/region_merge.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "common/union_find.hpp"
#include "common/voxel_cell_map.hpp"
#include "ostravin/contact_counts.hpp"

namespace ostravin {

namespace {

using UnionFind = planekit::RegionUnionFind<std::int32_t>;

constexpr std::size_t kCancelCheckInterval = 10000;

bool cancel_requested(const OstravinProgressState* progress) {
    return progress != nullptr && planekit::progress::cancelled(*progress);
}

void begin_stage(OstravinProgressState* progress, const char* text, std::int64_t step) {
    if (progress != nullptr) set_stage(*progress, text, step);
}

/// The distinct non-negative labels, ascending, and the map label -> position.
std::vector<std::int32_t> list_regions(const std::vector<std::int32_t>& labels,
                                       RegionIndexMap& region_index) {
    std::int32_t last = -1;
    for (const std::int32_t label : labels) {
        if (label < 0 || label == last) continue;
        region_index.emplace(label, 0);
        last = label;
    }
    std::vector<std::int32_t> region_labels;
    region_labels.reserve(region_index.size());
    for (const auto& entry : region_index) region_labels.push_back(entry.first);
    std::sort(region_labels.begin(), region_labels.end());
    for (std::size_t r = 0; r < region_labels.size(); ++r) {
        region_index[region_labels[r]] = static_cast<std::int32_t>(r);
    }
    return region_labels;
}

/// Adds one contact per (point, cross-label neighbour) to the pair's count, so
/// every close pair of differently labelled points adds 2. Returns false when
/// a cancel request was seen.
bool count_contacts(const planekit::PointCloud& cloud, const std::vector<std::int32_t>& labels,
                    float radius, const OstravinProgressState* progress,
                    ContactCountMap& contacts) {
    const planekit::PointCloudKDTree tree = planekit::make_kdtree(cloud);
    const float radius_sq = radius * radius;
    planekit::NeighborList neighbors;
    // The counts do not depend on the order of the queries, so the points are
    // visited in the tree's leaf order: consecutive queries then walk the same
    // nodes and touch the same points, which keeps them in cache.
    const std::vector<std::uint32_t>& leaf_order = tree.vAcc;
    for (std::size_t k = 0; k < leaf_order.size(); ++k) {
        if (k % kCancelCheckInterval == 0 && cancel_requested(progress)) return false;
        const std::uint32_t i = leaf_order[k];
        const std::int32_t a = labels[i];
        if (a < 0) continue;
        // Neighbour order does not change the counts, so skip the sort.
        planekit::radius_search(tree, cloud.points[i].data(), radius_sq, 0.0f, false, neighbors);
        // Neighbours of one point mostly share a label: keep the last count.
        std::int32_t last_b = -1;
        std::int32_t* last_count = nullptr;
        for (const planekit::Neighbor& nb : neighbors) {
            if (nb.first == i) continue;
            const std::int32_t b = labels[nb.first];
            if (b < 0 || b == a) continue;
            if (b != last_b) {
                last_b = b;
                last_count = &contacts.count(pack_label_pair(std::min(a, b), std::max(a, b)));
            }
            add_contact(*last_count);
        }
    }
    return true;
}

/// Output label of every point: its root's number in order of first
/// appearance, -1 for negative input labels. Returns the number given out.
std::int32_t relabel(const std::vector<std::int32_t>& labels, const RegionIndexMap& region_index,
                     UnionFind& union_find, std::vector<std::int32_t>& out) {
    std::vector<std::int32_t> root_label(union_find.parent.size(), -1);
    std::int32_t next = 0;
    std::int32_t last_in = -1;
    std::int32_t last_out = -1;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::int32_t label = labels[i];
        if (label < 0) {
            out[i] = -1;
            continue;
        }
        if (label != last_in) {
            const std::int32_t root =
                planekit::find_region_root(union_find, region_index.at(label));
            std::int32_t& assigned = root_label[static_cast<std::size_t>(root)];
            if (assigned < 0) assigned = next++;
            last_in = label;
            last_out = assigned;
        }
        out[i] = last_out;
    }
    return next;
}

}  // namespace

bool passes_merge_test(std::int32_t contacts, const RegionGeometry& a, const RegionGeometry& b,
                       const OstravinParams& params) {
    if (contacts < params.min_contact_points) return false;
    if (!a.valid || !b.valid) return false;
    if (static_cast<std::int32_t>(a.point_count) < params.min_region_size ||
        static_cast<std::int32_t>(b.point_count) < params.min_region_size) {
        return false;
    }
    // Written as "threshold above" so that a NaN threshold fails no pair.
    if (params.planarity_threshold > a.planarity || params.planarity_threshold > b.planarity) {
        return false;
    }
    const planekit::Vec3f& na = a.normal;
    const planekit::Vec3f& nb = b.normal;
    float c = (na[1] * nb[1] + na[0] * nb[0]) + na[2] * nb[2];
    if (!(c < 1.0f)) c = 1.0f;
    if (c < -1.0f) c = -1.0f;
    const float angle_deg = (std::acos(std::fabs(c)) * 180.0f) / 3.1415927f;
    if (angle_deg > params.normal_angle_deg) return false;

    const planekit::Vec3f& ca = a.centroid;
    const planekit::Vec3f& cb = b.centroid;
    const float dist_a =
        std::fabs(((cb[1] - ca[1]) * na[1] + na[0] * (cb[0] - ca[0])) + na[2] * (cb[2] - ca[2]));
    const float dist_b =
        std::fabs(((ca[1] - cb[1]) * nb[1] + nb[0] * (ca[0] - cb[0])) + nb[2] * (ca[2] - cb[2]));
    const float dist = (dist_b > dist_a) ? dist_b : dist_a;
    return params.plane_distance_threshold >= dist;
}

OstravinResult merge_regions(const planekit::PointCloud& cloud,
                             const std::vector<std::int32_t>& labels, const OstravinParams& params,
                             OstravinProgressState* progress) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n = cloud.points.size();
    if (labels.size() != n) {
        throw std::runtime_error("labels length does not match point count");
    }
    // The counters and the region indices are int32; refuse rather than wrap.
    planekit::require_row_count(n, std::numeric_limits<std::int32_t>::max(), "coords");
    OstravinResult result;
    result.labels = labels;
    result.num_points = static_cast<std::int32_t>(n);
    // A stopped call returns the input labels with only the counters set so far.
    auto stopped = [&result]() {
        result.cancelled = true;
        return std::move(result);
    };

    if (progress != nullptr) reset(*progress, 4);
    begin_stage(progress, "Computing region geometry...", 0);
    RegionIndexMap region_index;
    const std::vector<std::int32_t> region_labels = list_regions(labels, region_index);
    result.num_input_regions = static_cast<std::int32_t>(region_labels.size());
    const std::vector<RegionGeometry> geometry =
        compute_region_geometry(cloud, labels, region_labels, region_index);
    result.num_planar_regions = static_cast<std::int32_t>(
        std::count_if(geometry.begin(), geometry.end(),
                      [&params](const RegionGeometry& g) { return is_planar_region(g, params); }));

    if (cancel_requested(progress)) return stopped();
    begin_stage(progress, "Building adjacency graph...", 1);
    ContactCountMap contacts;
    if (!count_contacts(cloud, labels, params.neighbor_radius, progress, contacts)) {
        return stopped();
    }
    result.num_adjacency_pairs = static_cast<std::int32_t>(contacts.size());

    if (cancel_requested(progress)) return stopped();
    begin_stage(progress, "Merging compatible planar regions...", 2);
    UnionFind union_find(region_labels.size());
    contacts.for_each([&](std::uint64_t key, std::int32_t count) {
        const std::int32_t ra = region_index.at(pair_lower(key));
        const std::int32_t rb = region_index.at(pair_higher(key));
        if (!passes_merge_test(count, geometry[static_cast<std::size_t>(ra)],
                               geometry[static_cast<std::size_t>(rb)], params)) {
            return;
        }
        ++result.num_merge_candidates;
        // The lower label's region first: on equal ranks its root stays a root.
        planekit::unite_regions(union_find, ra, rb);
    });

    if (cancel_requested(progress)) return stopped();
    begin_stage(progress, "Writing merged labels...", 3);
    result.num_output_regions = relabel(labels, region_index, union_find, result.labels);

    const auto elapsed = std::chrono::steady_clock::now() - start;
    result.elapsed_seconds =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
        1e9;
    begin_stage(progress, "Done", 4);
    return result;
}

}  // namespace ostravin
