/*
 * Decides whether a point may seed a region and whether a grown region is flat enough to keep. The
 * seed test counts neighbours within epsilon and then checks eigenvalue ratios of their scatter;
 * the region test compares the mean plane distance, in units of epsilon, with
 * epsilon_multiplier_average.
 */
#include "quorlane/seed_gate.hpp"

namespace quorlane {

using planekit::Vec3f;

std::mt19937& seed_generator() {
    // Each thread seeds its own generator once from random_device, so threads share no generator
    // state.
    thread_local std::mt19937 generator(std::random_device{}());
    return generator;
}

bool passes_seed_gate(std::uint32_t seed, const planekit::PointCloud& cloud,
                      const planekit::PointCloudKDTree& tree, const QuorlaneParams& params,
                      planekit::NeighborList& neighbors) {
    if (!params.enable_seed_gating) return true;
    const Vec3f& s = cloud.points[seed];
    planekit::radius_search(tree, s.data(), params.epsilon, params.search_radius_approx, false,
                            neighbors);
    if (neighbors.size() < params.seed_min_neighbors) return false;

    // Scatter about the seed itself, not about the neighbours' mean.
    const std::array<float, 3> ev =
        planekit::scatter_eigenvalues(planekit::neighbour_scatter(cloud, neighbors, s));

    // NaN-safe clamps: a NaN eigenvalue fails `>` and takes the floor.
    const float l0 = ev[0] > 0.0f ? ev[0] : 0.0f;
    const float l1 = ev[1] > 0.0f ? ev[1] : 0.0f;
    const float l2 = ev[2] > 1e-8f ? ev[2] : 1e-8f;
    // The floor of 1e-8 on l2 keeps both divisions finite; for example ev = (0.01, 0.5, 1) gives
    // planarity 0.49 and scattering 0.01.
    const float planarity = (l1 - l0) / l2;
    if (!(planarity >= params.seed_planarity_min)) return false;
    const float scattering = l0 / l2;
    return scattering <= params.seed_scattering_max;
}

bool passes_average_distance(const planekit::PointCloud& cloud, const std::uint32_t* points,
                             std::size_t count, const Vec3f& centroid, const Vec3f& normal,
                             const QuorlaneParams& params) {
    // A region smaller than tau fails before any distance is summed, which also rules out a count
    // of 0.
    if (count < params.tau) return false;
    float sum = 0.0f;
    for (std::size_t i = 0; i < count; ++i) {
        sum += plane_distance(cloud.points[points[i]], centroid, normal);
    }
    const float mean = sum / static_cast<float>(count);
    // The floor keeps a zero epsilon from dividing by zero; a mean of 0.03 with epsilon 0.03 gives
    // 1.0, within the default 1.5.
    const float scale = params.epsilon > 1e-8f ? params.epsilon : 1e-8f;
    return mean / scale <= params.epsilon_multiplier_average;
}

}  // namespace quorlane
