#pragma once
/// A planar region as region growing holds it: its plane and the flat list of
/// its points (indices into the cloud).

#include <cstdint>
#include <stdexcept>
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

/// Labels are int32: regions numbered 0 .. count-1 fit when count is at most
/// 2^31. Throws std::runtime_error beyond that, rather than let a label wrap.
inline void require_int32_labels(std::uint64_t count) {
    if (count > (std::uint64_t{1} << 31)) {
        throw std::runtime_error("more than 2147483648 regions do not fit int32 labels");
    }
}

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
