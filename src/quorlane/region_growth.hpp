#pragma once
/// Growth of one region from a seed in breadth-first layers (shared by the
/// chunk grower and the seeded grower): every layer tests the free neighbours
/// of the previous layer's new points against the region's current plane, and
/// the plane is refitted, and the region re-tested, at growing sizes.
///
/// The growth runs over a Domain, which numbers the points it may take
/// (0 .. M-1, "local" numbers) and knows which are free:
///   std::uint32_t local_of(std::uint32_t point) const;  // kAbsent outside the domain
///   std::uint32_t point_of(std::uint32_t local) const;
///   bool is_free(std::uint32_t local) const;
///   void take(std::uint32_t local);     // free -> in the growing region
///   void release(std::uint32_t local);  // in the growing region -> free
///   planekit::Vec3f normal_of(std::uint32_t local) const;

#include <cmath>
#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "quorlane/flat_maps.hpp"
#include "quorlane/params.hpp"
#include "quorlane/seed_gate.hpp"

namespace quorlane {

/// The parameters of growth in the form the point test uses them.
struct GrowthLimits {
    float radius;              // `epsilon`, the radius value of every neighbour search
    float approx;              // `search_radius_approx`
    float max_plane_distance;  // `epsilon_multiplier` * `epsilon`
    float cos_alpha;           // cosine of `alpha_deg`, in single precision
    float max_dist_from_cent;
    bool oriented_normals;
    std::uint64_t first_refit;
    float refit_multiplier;

    explicit GrowthLimits(const QuorlaneParams& p)
        : radius(p.epsilon),
          approx(p.search_radius_approx),
          max_plane_distance(p.epsilon_multiplier * p.epsilon),
          cos_alpha(std::cos(p.alpha_deg)),
          max_dist_from_cent(p.max_dist_from_cent),
          oriented_normals(p.oriented_normals),
          first_refit(p.first_refit),
          refit_multiplier(p.refit_multiplier) {}
};

/// The point test of point `p` with normal `m` against the plane (c, n):
/// its plane distance, and whether its normal agrees closely enough. The
/// tolerance narrows linearly from cos(alpha) at the centroid to nothing at
/// `max_dist_from_cent`, so far points must lie flatter.
struct PointTest {
    float plane_distance;
    bool normal_agrees;

    /// Accepted into the region: within the distance bound (a NaN distance
    /// fails) and the normal agrees.
    bool accepted(const GrowthLimits& lim) const {
        return plane_distance <= lim.max_plane_distance && normal_agrees;
    }
    /// Kept by a re-test after a refit: a NaN distance alone keeps the point.
    bool kept(const GrowthLimits& lim) const {
        return !(plane_distance > lim.max_plane_distance) && normal_agrees;
    }
};

inline PointTest test_point(const planekit::Vec3f& p, const planekit::Vec3f& m,
                            const planekit::Vec3f& c, const planekit::Vec3f& n,
                            const GrowthLimits& lim) {
    const float dx = p[0] - c[0], dy = p[1] - c[1], dz = p[2] - c[2];
    const float distance = std::abs((dy * n[1] + n[0] * dx) + n[2] * dz);
    float t = std::sqrt(dx * dx + (dy * dy + dz * dz)) / lim.max_dist_from_cent;
    if (t > 1.0f) t = 1.0f;
    if (t < 0.0f) t = 0.0f;
    const float threshold = (1.0f - lim.cos_alpha) * t + lim.cos_alpha;
    const float agreement = (n[1] * m[1] + n[0] * m[0]) + n[2] * m[2];
    const bool agrees =
        lim.oriented_normals ? agreement > threshold : std::abs(agreement) > threshold;
    return {distance, agrees};
}

/// The region size of the refit after one at `size`: the larger of size + 1
/// and ceil(size * multiplier) (in double precision). A product that has no
/// unsigned value (negative or NaN multiplier) counts as 0, one beyond the
/// 64-bit range as the largest count.
inline std::uint64_t next_refit_size(std::uint64_t size, float multiplier) {
    const double grown = std::ceil(static_cast<double>(size) * static_cast<double>(multiplier));
    std::uint64_t scaled = 0;
    if (grown >= 18446744073709551616.0) {
        scaled = ~std::uint64_t{0};
    } else if (grown > 0.0) {
        scaled = static_cast<std::uint64_t>(grown);
    }
    const std::uint64_t step = (size == ~std::uint64_t{0}) ? size : size + 1;
    return step > scaled ? step : scaled;
}

/// The region being grown, in the domain's local numbers, with its plane.
struct GrowingRegion {
    std::vector<std::uint32_t> points;
    planekit::Vec3f centroid{0.0f, 0.0f, 0.0f};
    planekit::Vec3f normal{0.0f, 0.0f, 1.0f};
};

/// Buffers one thread reuses from growth to growth.
struct GrowthBuffers {
    std::vector<std::uint32_t> frontier;
    std::vector<std::uint32_t> next_frontier;
    std::vector<std::uint32_t> cloud_indices;
    planekit::NeighborList neighbors;
};

/// Cloud indices of the domain points `locals`, in order, into `out`.
template <class Domain>
void to_cloud_indices(const Domain& domain, const std::vector<std::uint32_t>& locals,
                      std::vector<std::uint32_t>& out) {
    out.resize(locals.size());
    for (std::size_t i = 0; i < locals.size(); ++i) out[i] = domain.point_of(locals[i]);
}

/// Grows `region` from the free domain point `seed`: the region starts as the
/// seed with the seed's position and normal as its plane; every layer takes
/// each free neighbour (radius value `epsilon`) of the previous layer's points
/// that passes the point test against the current plane. When the region
/// reaches the next refit size the plane is refitted and every region point
/// (the seed too unless `retest_seed` is false) failing the test against the
/// new plane goes back to the domain's free points; the frontier is left as
/// it was. Ends when a layer takes nothing. Reads the cloud and the tree.
template <class Domain>
void grow_region(const planekit::PointCloud& cloud, const planekit::PointCloudKDTree& tree,
                 const GrowthLimits& lim, Domain& domain, std::uint32_t seed, bool retest_seed,
                 GrowthBuffers& buffers, GrowingRegion& region) {
    const auto& points = cloud.points;
    region.points.assign(1, seed);
    region.centroid = points[domain.point_of(seed)];
    region.normal = domain.normal_of(seed);
    domain.take(seed);
    std::vector<std::uint32_t>& frontier = buffers.frontier;
    std::vector<std::uint32_t>& next = buffers.next_frontier;
    frontier.assign(1, seed);
    std::uint64_t refit_size = lim.first_refit;

    while (!frontier.empty()) {
        // Every candidate of a layer meets the same plane, so the order in
        // which they are met does not change what the layer takes.
        next.clear();
        for (const std::uint32_t f : frontier) {
            planekit::radius_search(tree, points[domain.point_of(f)].data(), lim.radius, lim.approx,
                                    false, buffers.neighbors);
            for (const auto& nb : buffers.neighbors) {
                const std::uint32_t l = domain.local_of(nb.first);
                if (l == kAbsent || !domain.is_free(l)) continue;
                const PointTest t = test_point(points[nb.first], domain.normal_of(l),
                                               region.centroid, region.normal, lim);
                if (!t.accepted(lim)) continue;
                domain.take(l);
                next.push_back(l);
                region.points.push_back(l);
            }
        }
        frontier.swap(next);

        if (region.points.size() < refit_size) continue;
        refit_size = next_refit_size(refit_size, lim.refit_multiplier);
        to_cloud_indices(domain, region.points, buffers.cloud_indices);
        planekit::fit_plane_to_points(cloud, buffers.cloud_indices.data(),
                                      buffers.cloud_indices.size(), region.centroid, region.normal);
        std::size_t kept = 0;
        for (const std::uint32_t l : region.points) {
            const bool keep = (l == seed && !retest_seed) ||
                              test_point(points[domain.point_of(l)], domain.normal_of(l),
                                         region.centroid, region.normal, lim)
                                  .kept(lim);
            if (keep) {
                region.points[kept++] = l;
            } else {
                domain.release(l);
            }
        }
        region.points.resize(kept);
    }
}

}  // namespace quorlane
