#include "quorlane/chunking.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "quorlane/voxel_components.hpp"

namespace quorlane {

using planekit::PointCloud;
using planekit::Vec3f;

ChunkGrid choose_chunk_grid(std::uint64_t n, std::uint64_t target, const float extent[3]) {
    const auto d =
        static_cast<std::uint64_t>(std::ceil(static_cast<double>(n) / static_cast<double>(target)));
    ChunkGrid g;
    if (d <= 1) return g;
    float e[3];
    for (int a = 0; a < 3; ++a) e[a] = (extent[a] > 0.001f) ? extent[a] : 0.001f;
    while (g.gx * g.gy * g.gz < d) {
        const float cx = e[0] / static_cast<float>(g.gx);
        const float cy = e[1] / static_cast<float>(g.gy);
        const float cz = e[2] / static_cast<float>(g.gz);
        if (cz > std::max(cx, cy)) {
            ++g.gz;
        } else if (cy > cx) {
            ++g.gy;
        } else {
            ++g.gx;
        }
    }
    return g;
}

namespace {

/// The cells one point touches along one axis: its own and the halo's span.
struct AxisSpan {
    std::int64_t core;
    std::int64_t lo;
    std::int64_t hi;
};

class ChunkGeometry {
  public:
    ChunkGeometry(const BoundingBox& box, const ChunkGrid& grid, float halo)
        : min_{box.min_x, box.min_y, box.min_z}, count_{grid.gx, grid.gy, grid.gz}, halo_(halo) {
        const float extent[3] = {box.max_x - box.min_x, box.max_y - box.min_y,
                                 box.max_z - box.min_z};
        for (int a = 0; a < 3; ++a) size_[a] = extent[a] / static_cast<float>(count_[a]);
    }

    /// Indices stay within [0, g - 1] in 64 bits; NaN lands in cell 0. Since
    /// rounding is monotonic, lo <= core <= hi on every axis.
    AxisSpan span(const Vec3f& p, int a) const {
        return {grid_axis_index((p[a] - min_[a]) / size_[a], count_[a]),
                grid_axis_index(((p[a] - halo_) - min_[a]) / size_[a], count_[a]),
                grid_axis_index(((halo_ + p[a]) - min_[a]) / size_[a], count_[a])};
    }

  private:
    float min_[3];
    std::uint64_t count_[3];
    float size_[3];
    float halo_;
};

std::uint64_t saturating_cells(const ChunkGrid& g) {
    const unsigned __int128 cells = static_cast<unsigned __int128>(g.gx) * g.gy * g.gz;
    const unsigned __int128 cap = ~std::uint64_t{0};
    return static_cast<std::uint64_t>(cells < cap ? cells : cap);
}

}  // namespace

std::vector<Chunk> build_chunks(const PointCloud& cloud, const ChunkingConfig& chunking,
                                float epsilon) {
    const std::size_t n = cloud.points.size();
    std::vector<Chunk> chunks;
    if (n == 0) return chunks;

    const BoundingBox box = points_bounding_box(cloud.points, nullptr, n);
    const float extent[3] = {box.max_x - box.min_x, box.max_y - box.min_y, box.max_z - box.min_z};
    ChunkGrid grid;
    if (chunking.enabled) {
        if (chunking.mode == "explicit") {
            grid = {chunking.chunk_x, chunking.chunk_y, chunking.chunk_z};
        } else {
            grid = choose_chunk_grid(n, chunking.target_points_per_chunk, extent);
        }
    }
    const ChunkGeometry geometry(box, grid, epsilon * chunking.overlap_factor);

    // Count the copies first, so that a hopeless grid fails before anything
    // is allocated for it.
    const std::uint64_t limit = kMaxChunksPerPoint * static_cast<std::uint64_t>(n) + 65536;
    std::uint64_t copies = 0;
    for (const Vec3f& p : cloud.points) {
        unsigned __int128 cells = 1;
        for (int a = 0; a < 3; ++a) {
            const AxisSpan s = geometry.span(p, a);
            cells *= static_cast<std::uint64_t>(s.hi - s.lo + 1);
        }
        copies += static_cast<std::uint64_t>(std::min<unsigned __int128>(cells, limit + 1));
        if (copies > limit) {
            throw std::runtime_error(
                "chunking grid too fine for its halo: points would be copied into more than " +
                std::to_string(kMaxChunksPerPoint) +
                " chunks each; use fewer chunks or a smaller overlap_factor");
        }
    }

    // Never reserve for more cells than there are points: a huge explicit grid
    // is mostly empty.
    CellNumbering cells;
    cells.reset(static_cast<std::size_t>(std::min<std::uint64_t>(saturating_cells(grid), n)));
    auto chunk_of = [&](const CellKey& key) -> Chunk& {
        const std::uint32_t number = cells.find_or_add(key);
        if (number == chunks.size()) chunks.push_back(Chunk{key, {}, {}});
        return chunks[number];
    };
    for (std::uint32_t i = 0; i < n; ++i) {
        const Vec3f& p = cloud.points[i];
        const AxisSpan sx = geometry.span(p, 0);
        const AxisSpan sy = geometry.span(p, 1);
        const AxisSpan sz = geometry.span(p, 2);
        chunk_of({sx.core, sy.core, sz.core}).core.push_back(i);
        for (std::int64_t x = sx.lo; x <= sx.hi; ++x) {
            for (std::int64_t y = sy.lo; y <= sy.hi; ++y) {
                for (std::int64_t z = sz.lo; z <= sz.hi; ++z) {
                    chunk_of({x, y, z}).members.push_back(i);
                }
            }
        }
    }
    std::sort(chunks.begin(), chunks.end(),
              [](const Chunk& a, const Chunk& b) { return a.cell < b.cell; });
    return chunks;
}

}  // namespace quorlane
