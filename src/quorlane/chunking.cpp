#include "quorlane/chunking.hpp"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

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

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? kSaturated : sum;
}

std::uint64_t saturating_cells(const ChunkGrid& g) {
    return saturating_mul(saturating_mul(g.gx, g.gy), g.gz);
}

/// The grid and cell geometry of a (non-empty) cloud.
struct ChunkLayout {
    ChunkGrid grid;
    ChunkGeometry geometry;
};

ChunkLayout lay_out_chunks(const PointCloud& cloud, const ChunkingConfig& chunking, float epsilon) {
    const BoundingBox box = points_bounding_box(cloud.points, nullptr, cloud.points.size());
    const float extent[3] = {box.max_x - box.min_x, box.max_y - box.min_y, box.max_z - box.min_z};
    ChunkGrid grid;
    if (chunking.enabled) {
        if (chunking.mode == "explicit") {
            grid = {chunking.chunk_x, chunking.chunk_y, chunking.chunk_z};
        } else {
            grid = choose_chunk_grid(cloud.points.size(), chunking.target_points_per_chunk,
                                     extent);
        }
    }
    return {grid, ChunkGeometry(box, grid, epsilon * chunking.overlap_factor)};
}

/// Chunk memberships of all points, saturating; stops counting once the
/// count passes `stop_above`.
std::uint64_t count_copies(const PointCloud& cloud, const ChunkGeometry& geometry,
                           std::uint64_t stop_above) {
    std::uint64_t copies = 0;
    for (const Vec3f& p : cloud.points) {
        std::uint64_t cells = 1;
        for (int a = 0; a < 3; ++a) {
            const AxisSpan s = geometry.span(p, a);
            // At most 2^62: the indices lie on one grid axis.
            cells = saturating_mul(cells, static_cast<std::uint64_t>(s.hi - s.lo) + 1);
        }
        copies = saturating_add(copies, cells);
        if (copies > stop_above) break;
    }
    return copies;
}

}  // namespace

std::uint64_t physical_memory_bytes() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::uint64_t{64} << 30;
    return saturating_mul(static_cast<std::uint64_t>(pages), static_cast<std::uint64_t>(page_size));
}

std::uint64_t count_chunk_copies(const PointCloud& cloud, const ChunkingConfig& chunking,
                                 float epsilon) {
    if (cloud.points.empty()) return 0;
    return count_copies(cloud, lay_out_chunks(cloud, chunking, epsilon).geometry, kSaturated);
}

std::vector<Chunk> build_chunks(const PointCloud& cloud, const ChunkingConfig& chunking,
                                float epsilon, std::uint64_t memory_limit) {
    const std::size_t n = cloud.points.size();
    std::vector<Chunk> chunks;
    if (n == 0) return chunks;
    const ChunkLayout layout = lay_out_chunks(cloud, chunking, epsilon);
    const ChunkGeometry& geometry = layout.geometry;
    const ChunkGrid& grid = layout.grid;

    // Bound the chunks' memory before anything is allocated for them, so that
    // a grid whose chunks could never be held fails at once instead of
    // running until memory is exhausted. Every copy may open a chunk of its
    // own, as may every grid cell, but not more.
    const std::uint64_t max_copies = memory_limit / sizeof(std::uint32_t);
    const std::uint64_t copies = count_copies(cloud, geometry, max_copies);
    const std::uint64_t max_chunks = std::min(copies, saturating_cells(grid));
    const std::uint64_t bytes = saturating_add(saturating_mul(copies, sizeof(std::uint32_t)),
                                               saturating_mul(max_chunks, kChunkRecordBytes));
    if (bytes > memory_limit) {
        throw std::runtime_error(
            "chunking grid too fine for its halo: its chunks would take more than the " +
            std::to_string(memory_limit >> 20) +
            " MiB of memory this machine has; use fewer chunks or a smaller overlap_factor");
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
