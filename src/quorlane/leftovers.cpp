/*
 * Places points left outside every region into neighbouring regions in two stages. First whole
 * voxel-connected groups of leftovers are placed, each into the candidate region that the group's
 * points neighbour. Then single points are placed by a scored point pass. absorb_chunk_leftovers
 * serves a chunk: it places only groups smaller than tau, and the point pass there is strict.
 * reassign_leftovers serves the whole cloud: each point of a group picks its own plane, the point
 * pass is inclusive, and it can give any points still left fresh group labels after the largest
 * existing one. Shared LeftoverScratch buffers are reused by every step, so calls must not overlap
 * on one scratch.
 */
#include "quorlane/leftovers.hpp"

#include <algorithm>

#include "quorlane/seed_gate.hpp"

namespace quorlane {

using planekit::PointCloud;
using planekit::PointCloudKDTree;
using planekit::Vec3f;

namespace {

/// max(v, 1e-8) where a NaN also gives 1e-8.
float at_least_tiny(float v) { return v > 1e-8f ? v : 1e-8f; }

// Measures the point against the region's stored centroid and normal, which change only when
// refit_touched runs.
float plane_distance_to(const PointCloud& cloud, std::uint32_t point, const GrownRegion& r) {
    return plane_distance(cloud.points[point], r.centroid, r.normal);
}

/// Cloud indices of component `g` of `points` into scratch.group.
void gather_group(const std::vector<std::uint32_t>& points, std::size_t g,
                  LeftoverScratch& scratch) {
    // Component entries are positions into `points`, not cloud indices, hence the extra lookup
    // below.
    const Components& comps = scratch.components;
    scratch.group.clear();
    for (const std::uint32_t* pos = comps.begin(g); pos != comps.end(g); ++pos) {
        scratch.group.push_back(points[*pos]);
    }
}

/// The distinct regions (in order of first meeting) that the neighbours of
/// the points of scratch.group belong to, into scratch.candidates.
void collect_candidates(const PointCloud& cloud, const PointCloudKDTree& tree,
                        const QuorlaneParams& params, const RegionBook& book,
                        LeftoverScratch& scratch) {
    // Candidate order matters: the scoring loops keep the earlier candidate on a tie, because they
    // use strict `<`.
    scratch.candidates.clear();
    for (const std::uint32_t u : scratch.group) {
        planekit::radius_search(tree, cloud.points[u].data(), params.epsilon,
                                params.search_radius_approx, false, scratch.neighbors);
        for (const auto& nb : scratch.neighbors) {
            const std::uint32_t r = book.region_of(nb.first);
            if (r == kNoRegion) continue;
            // A linear search keeps the list free of duplicates; it assumes a group meets only a
            // few regions.
            if (std::find(scratch.candidates.begin(), scratch.candidates.end(), r) ==
                scratch.candidates.end()) {
                scratch.candidates.push_back(r);
            }
        }
    }
}

void start_touched(const RegionBook& book, LeftoverScratch& scratch) {
    scratch.touched.clear();
    // One flag per region, zeroed each pass, so that touch() lists each changed region once and it
    // is refitted once.
    scratch.is_touched.assign(book.regions.size(), 0);
}

void touch(std::uint32_t region, LeftoverScratch& scratch) {
    if (scratch.is_touched[region]) return;
    scratch.is_touched[region] = 1;
    scratch.touched.push_back(region);
}

void refit_touched(const PointCloud& cloud, RegionBook& book, const LeftoverScratch& scratch) {
    for (const std::uint32_t r : scratch.touched) refit_region(book.regions[r], cloud);
}

/// The point pass: every point of `points` still in no region is scored
/// against the region of each region neighbour by squared distance over
/// `epsilon` plus plane distance over the bound (PointPassChoice picks the
/// winner), and joins the winner's region when its plane distance is below
/// the bound (or equal to it, unless `strict`). Earlier assignments of the pass
/// count for later points; no plane is refitted.
void assign_single_points(const PointCloud& cloud, const PointCloudKDTree& tree,
                          const QuorlaneParams& params, RegionBook& book,
                          const std::vector<std::uint32_t>& points, bool strict,
                          LeftoverScratch& scratch) {
    // Scales are floored at 1e-8 so a zero epsilon or multiplier cannot divide by zero.
    const float bound = params.epsilon_multiplier * params.epsilon;
    const float distance_scale = at_least_tiny(params.epsilon);
    const float plane_scale = at_least_tiny(bound);
    for (const std::uint32_t u : points) {
        // Also skips points placed earlier in this same pass.
        if (book.region_of(u) != kNoRegion) continue;
        planekit::radius_search(tree, cloud.points[u].data(), params.epsilon,
                                params.search_radius_approx, false, scratch.neighbors);
        PointPassChoice choice;
        for (const auto& nb : scratch.neighbors) {
            const std::uint32_t r = book.region_of(nb.first);
            if (r == kNoRegion) continue;
            const float pd = plane_distance_to(cloud, u, book.regions[r]);
            // nb.second is the squared distance. Example: epsilon 0.02 and multiplier 2 give bound
            // 0.04; squared distance 0.01 and plane distance 0.02 score 0.01/0.02 + 0.02/0.04 =
            // 1.0.
            choice.offer(r, nb.second, nb.second / distance_scale + pd / plane_scale, pd);
        }
        const std::uint32_t best = choice.region();
        if (best == kNoRegion) continue;
        const float pd = choice.plane_distance();
        // The chunk stage passes strict = true and the whole-cloud stage passes false, so only the
        // latter accepts pd equal to the bound.
        if (strict ? pd < bound : pd <= bound) book.assign(u, best);
    }
}

}  // namespace

void absorb_chunk_leftovers(const PointCloud& cloud, const PointCloudKDTree& tree,
                            const QuorlaneParams& params, RegionBook& book,
                            const std::vector<std::uint32_t>& free_points,
                            LeftoverScratch& scratch) {
    // With no regions the group stage is skipped; the point pass still runs.
    if (free_points.empty()) return;
    const float bound = params.epsilon_multiplier * params.epsilon;
    if (!book.regions.empty()) {
        voxel_connected_components(cloud, free_points.data(), free_points.size(), params.epsilon,
                                   scratch.voxels, scratch.components);
        start_touched(book, scratch);
        for (std::size_t g = 0; g < scratch.components.count(); ++g) {
            const std::size_t size = scratch.components.size(g);
            // Groups of tau or more points are not placed here. Their points are still offered one
            // by one to the point pass at the end.
            if (size < 1 || size >= params.tau) continue;
            gather_group(free_points, g, scratch);
            collect_candidates(cloud, tree, params, book, scratch);
            if (scratch.candidates.empty()) continue;
            // Every score uses the planes as they were when the pass began.
            std::uint32_t best = kNoRegion;
            float best_score = 0.0f;
            for (const std::uint32_t r : scratch.candidates) {
                float sum = 0.0f;
                for (const std::uint32_t u : scratch.group) {
                    sum += plane_distance_to(cloud, u, book.regions[r]);
                }
                // Mean plane distance of the group's points to this candidate's plane.
                const float score = sum / static_cast<float>(size);
                if (best == kNoRegion || score < best_score) {
                    best = r;
                    best_score = score;
                }
            }
            // Written as a negation so that a NaN score is also rejected.
            if (!(best_score <= bound)) continue;
            // The whole group joins one region; none of its points is judged alone here.
            for (const std::uint32_t u : scratch.group) book.assign(u, best);
            touch(best, scratch);
        }
        // Refitting comes after all groups, so every group was scored against the same planes.
        refit_touched(cloud, book, scratch);
    }
    assign_single_points(cloud, tree, params, book, free_points, true, scratch);
}

void reassign_leftovers(const PointCloud& cloud, const PointCloudKDTree& tree, RegionBook& book,
                        const std::vector<std::uint32_t>& unassigned, const QuorlaneParams& params,
                        std::vector<std::int32_t>* labels, bool fresh_labels,
                        LeftoverScratch& scratch) {
    if (unassigned.empty()) return;
    // New labels are written only when a label array is given and marked fresh.
    const bool label_leftover_groups = labels != nullptr && fresh_labels;
    const float bound = params.epsilon_multiplier * params.epsilon;

    auto label_groups_from = [&](const std::vector<std::uint32_t>& points, std::int64_t first) {
        voxel_connected_components(cloud, points.data(), points.size(), params.epsilon,
                                   scratch.voxels, scratch.components);
        // Checks that the largest label to be written, first + count - 1, still fits int32 before
        // any is written.
        require_int32_labels(static_cast<std::uint64_t>(first) + scratch.components.count());
        for (std::size_t g = 0; g < scratch.components.count(); ++g) {
            const auto label = static_cast<std::int32_t>(first + static_cast<std::int64_t>(g));
            for (const std::uint32_t* pos = scratch.components.begin(g);
                 pos != scratch.components.end(g); ++pos) {
                (*labels)[points[*pos]] = label;
            }
        }
    };

    // With no regions each voxel-connected group of leftovers becomes its own label, numbered from
    // 0.
    if (book.regions.empty()) {
        if (label_leftover_groups) label_groups_from(unassigned, 0);
        return;
    }

    // Unlike the chunk stage, groups of any size are considered here.
    voxel_connected_components(cloud, unassigned.data(), unassigned.size(), params.epsilon,
                               scratch.voxels, scratch.components);
    start_touched(book, scratch);
    for (std::size_t g = 0; g < scratch.components.count(); ++g) {
        gather_group(unassigned, g, scratch);
        collect_candidates(cloud, tree, params, book, scratch);
        if (scratch.candidates.empty()) continue;
        // Each point picks its own closest plane among the group's candidates;
        // the planes stay as they were when the pass began.
        for (const std::uint32_t u : scratch.group) {
            std::uint32_t best = kNoRegion;
            float best_distance = 0.0f;
            for (const std::uint32_t r : scratch.candidates) {
                const float pd = plane_distance_to(cloud, u, book.regions[r]);
                if (best == kNoRegion || pd < best_distance) {
                    best = r;
                    best_distance = pd;
                }
            }
            // A NaN distance fails this test, so such a point stays free for the point pass.
            if (best_distance <= bound) {
                book.assign(u, best);
                touch(best, scratch);
            }
        }
    }
    refit_touched(cloud, book, scratch);

    // Points that no group placement took get the inclusive point pass.
    assign_single_points(cloud, tree, params, book, unassigned, false, scratch);

    if (!label_leftover_groups) return;
    std::vector<std::uint32_t> remaining;
    for (const std::uint32_t u : unassigned) {
        if (book.region_of(u) == kNoRegion) remaining.push_back(u);
    }
    if (remaining.empty()) return;
    // New labels continue after the largest label already in the array; when that is negative,
    // they start at 0.
    const std::int32_t largest = *std::max_element(labels->begin(), labels->end());
    label_groups_from(remaining, largest >= 0 ? std::int64_t{largest} + 1 : 0);
}

}  // namespace quorlane
