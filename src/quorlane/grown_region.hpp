#pragma once
/// A planar region as region growing holds it: its plane and the flat list of
/// its points (indices into the cloud).

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace quorlane {

struct GrownRegion {
    planekit::Vec3f centroid{0.0f, 0.0f, 0.0f};
    planekit::Vec3f normal{0.0f, 0.0f, 1.0f};
    std::vector<std::uint32_t> points;
};

/// Refits the region's plane from its points (list order); an empty region
/// gets centroid (0, 0, 0) and normal (0, 0, 1).
inline void refit_region(GrownRegion& region, const planekit::PointCloud& cloud) {
    planekit::fit_plane_to_points(cloud, region.points.data(), region.points.size(),
                                  region.centroid, region.normal);
}

/// Region index of a point that belongs to no region.
inline constexpr std::uint32_t kNoRegion = 0xFFFFFFFFu;

/// The regions of a stage together with the record of which point belongs to
/// which region, so that the leftover passes serve a chunk (a local map) and
/// the whole cloud (the label array) alike.
class RegionBook {
  public:
    explicit RegionBook(std::vector<GrownRegion>& regions) : regions(regions) {}
    virtual ~RegionBook() = default;

    /// Region index of the point, or kNoRegion when it is in none (or outside
    /// the book's points).
    virtual std::uint32_t region_of(std::uint32_t point) const = 0;
    /// Puts a point that is in no region into `regions[region]`.
    virtual void assign(std::uint32_t point, std::uint32_t region) = 0;

    std::vector<GrownRegion>& regions;
};

}  // namespace quorlane
