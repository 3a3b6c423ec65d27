#include "quorlane/reconciliation.hpp"

#include <algorithm>
#include <cmath>

#include "common/union_find.hpp"
#include "quorlane/flat_maps.hpp"
#include "quorlane/seed_gate.hpp"

namespace quorlane {

using planekit::Vec3f;

namespace {

/// The normal divided by its length; a zero (or undefined) length leaves it
/// as stored.
Vec3f unit(const Vec3f& n) {
    const float len2 = n[0] * n[0] + (n[1] * n[1] + n[2] * n[2]);
    if (!(len2 > 0.0f)) return n;
    const float len = std::sqrt(len2);
    return {n[0] / len, n[1] / len, n[2] / len};
}

/// Calls visit(a, b) for every pair a < b of distinct regions that claimed a
/// common point, at every such point: a point held by k chunks gives up to
/// k(k-1)/2 pairs, most of them met before at other points.
template <class Visit>
void for_each_region_pair_at_shared_points(std::vector<HaloPlacement>& placements,
                                           const std::vector<std::int32_t>& labels, Visit&& visit) {
    std::sort(placements.begin(), placements.end(),
              [](const HaloPlacement& a, const HaloPlacement& b) {
                  return a.point != b.point ? a.point < b.point : a.region < b.region;
              });
    std::vector<std::uint32_t> claims;
    for (std::size_t i = 0; i < placements.size();) {
        const std::uint32_t point = placements[i].point;
        claims.clear();
        if (labels[point] >= 0) claims.push_back(static_cast<std::uint32_t>(labels[point]));
        for (; i < placements.size() && placements[i].point == point; ++i) {
            claims.push_back(placements[i].region);
        }
        std::sort(claims.begin(), claims.end());
        claims.erase(std::unique(claims.begin(), claims.end()), claims.end());
        for (std::size_t s = 0; s < claims.size(); ++s) {
            for (std::size_t t = s + 1; t < claims.size(); ++t) {
                visit(claims[s], claims[t]);
            }
        }
    }
}

}  // namespace

bool regions_coplanar(const RegionPlane& a, const RegionPlane& b, float max_angle_deg,
                      float max_distance) {
    const Vec3f na = unit(a.normal);
    const Vec3f nb = unit(b.normal);
    float c = std::abs((na[1] * nb[1] + na[0] * nb[0]) + na[2] * nb[2]);
    if (c > 1.0f) c = 1.0f;
    if (c < -1.0f) c = -1.0f;
    const float angle = std::acos(c) * 180.0f / kPi;
    if (angle > max_angle_deg) return false;
    const float d1 = plane_distance(b.centroid, a.centroid, na);
    const float d2 = plane_distance(a.centroid, b.centroid, nb);
    return d1 <= max_distance && d2 <= max_distance;
}

std::vector<GrownRegion> reconcile_chunk_regions(const std::vector<RegionPlane>& planes,
                                                 std::vector<HaloPlacement> halo_placements,
                                                 std::vector<std::int32_t>& labels,
                                                 const MergeConfig& merge, float epsilon,
                                                 const planekit::PointCloud& cloud) {
    const std::size_t num_regions = planes.size();
    planekit::RegionUnionFind<std::uint64_t> classes(num_regions);
    if (merge.enabled) {
        const float max_distance = merge.distance_factor * epsilon;
        // No plane changes while pairs are united, so the classes are the
        // connected components of the passing pairs in any visiting order.
        // A pair is tested once, and a pair already inside one class not at
        // all (it could not change the classes): the set holds only pairs
        // met between classes, never the repeats that come with every copy.
        RegionPairSet tested;
        for_each_region_pair_at_shared_points(
            halo_placements, labels, [&](std::uint32_t a, std::uint32_t b) {
                if (planekit::find_region_root<std::uint64_t>(classes, a) ==
                        planekit::find_region_root<std::uint64_t>(classes, b) ||
                    !tested.insert(a, b)) {
                    return;
                }
                if (regions_coplanar(planes[a], planes[b], merge.angle_deg, max_distance)) {
                    planekit::unite_regions<std::uint64_t>(classes, a, b);
                }
            });
    }
    halo_placements = {};

    // A class is numbered by its smallest region index, whichever region
    // became its root.
    std::vector<std::int32_t> number_of_root(num_regions, -1);
    std::vector<std::int32_t> compact(num_regions);
    std::int32_t next = 0;
    for (std::uint64_t r = 0; r < num_regions; ++r) {
        const std::uint64_t root = planekit::find_region_root(classes, r);
        if (number_of_root[root] < 0) number_of_root[root] = next++;
        compact[r] = number_of_root[root];
    }

    std::vector<GrownRegion> regions(static_cast<std::size_t>(next));
    for (GrownRegion& region : regions) region.normal = {0.0f, 0.0f, 0.0f};
    for (std::size_t j = 0; j < labels.size(); ++j) {
        if (labels[j] < 0) continue;
        labels[j] = compact[static_cast<std::size_t>(labels[j])];
        regions[static_cast<std::size_t>(labels[j])].points.push_back(
            static_cast<std::uint32_t>(j));
    }
    for (GrownRegion& region : regions) refit_region(region, cloud);
    return regions;
}

}  // namespace quorlane
