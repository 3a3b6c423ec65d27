#pragma once
/// What frames every growth attempt: the thread's seed generator, the seed
/// gate (is the seed's neighbourhood planar enough to start a region?) and the
/// acceptance test (does a grown region count as a success?).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>

#include "common/point_cloud.hpp"
#include "quorlane/params.hpp"

namespace quorlane {

/// The calling thread's seed generator: MT19937 seeded once, on the thread's
/// first call, from std::random_device. Never shared between threads, so no
/// lock; draws are not reproducible from run to run.
std::mt19937& seed_generator();

/// Distance of `p` from the plane through `c` with normal `n` (32-bit floats,
/// the sum taken y first, then x, then z).
inline float plane_distance(const planekit::Vec3f& p, const planekit::Vec3f& c,
                            const planekit::Vec3f& n) {
    return std::abs(((p[1] - c[1]) * n[1] + (p[0] - c[0]) * n[0]) + (p[2] - c[2]) * n[2]);
}

/// True when the seed may start a region: always when gating is off;
/// otherwise its radius neighbourhood (radius value `epsilon`, searched over
/// the whole cloud, the seed included) must hold at least
/// `seed_min_neighbors` points, and the eigenvalues of the scatter about the
/// seed must give planarity >= `seed_planarity_min` and scattering <=
/// `seed_scattering_max`. `neighbors` is the caller's reusable buffer. Reads
/// the cloud and the tree only; safe on any number of threads at once.
bool passes_seed_gate(std::uint32_t seed, const planekit::PointCloud& cloud,
                      const planekit::PointCloudKDTree& tree, const QuorlaneParams& params,
                      planekit::NeighborList& neighbors);

/// True when a region of `count` points (indices into the cloud) with the
/// given plane holds at least `tau` points and their mean plane distance,
/// divided by `epsilon`, is at most `epsilon_multiplier_average`. The plane is
/// taken as it stands, not refitted.
bool passes_average_distance(const planekit::PointCloud& cloud, const std::uint32_t* points,
                             std::size_t count, const planekit::Vec3f& centroid,
                             const planekit::Vec3f& normal, const QuorlaneParams& params);

}  // namespace quorlane
