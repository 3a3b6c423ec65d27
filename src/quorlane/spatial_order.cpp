/*
 * Orders a cloud's points along a Morton curve. Each coordinate is quantised to a 21-bit cell over
 * the padded bounding box, the three axes' bits are interleaved into one 64-bit key, and caller
 * indices are sorted by that key.
 */
#include "quorlane/spatial_order.hpp"

#include <algorithm>
#include <utility>

#include "quorlane/voxel_components.hpp"

namespace quorlane {

namespace {

/// The 21 low bits of v spread to every third bit.
std::uint64_t spread_bits(std::uint64_t v) {
    v &= 0x1FFFFF;
    v = (v | v << 32) & 0x1F00000000FFFFull;
    v = (v | v << 16) & 0x1F0000FF0000FFull;
    v = (v | v << 8) & 0x100F00F00F00F00Full;
    v = (v | v << 4) & 0x10C30C30C30C30C3ull;
    v = (v | v << 2) & 0x1249249249249249ull;
    return v;
}

}  // namespace

SpatialOrder::SpatialOrder(const std::vector<planekit::Vec3f>& points) {
    const std::size_t n = points.size();
    const BoundingBox box = points_bounding_box(points, nullptr, n);
    const float lo[3] = {box.min_x, box.min_y, box.min_z};
    const float hi[3] = {box.max_x, box.max_y, box.max_z};
    float scale[3];
    for (int a = 0; a < 3; ++a) {
        const float extent = hi[a] - lo[a];
        // An axis with no positive extent (as for an empty cloud) gets scale 0, which puts every
        // point in cell 0 on that axis.
        scale[a] = extent > 0.0f ? 2097151.0f / extent : 0.0f;
    }
    std::vector<std::pair<std::uint64_t, std::uint32_t>> keyed(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t key = 0;
        for (int a = 0; a < 3; ++a) {
            const float q = (points[i][a] - lo[a]) * scale[a];
            const std::uint64_t cell =
                q > 0.0f ? static_cast<std::uint64_t>(std::min(q, 2097151.0f)) : 0;  // NaN: 0
            // Shifting by the axis puts x's bits at 0, 3, 6, …, y's at 1, 4, … and z's at 2, 5, ….
            key |= spread_bits(cell) << a;
        }
        keyed[i] = {key, static_cast<std::uint32_t>(i)};
    }
    // Pairs sort by key and then by index, so points that share a key keep their input order.
    std::sort(keyed.begin(), keyed.end());
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = keyed[i].second;
}

}  // namespace quorlane
