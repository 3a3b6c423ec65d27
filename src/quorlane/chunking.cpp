#include "quorlane/chunking.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>

#include "common/saturating.hpp"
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

using planekit::kSaturated;
using planekit::saturating_add;
using planekit::saturating_mul;
using planekit::saturating_sub;

// What the chunk stage holds, by what it grows with (64-bit build, each
// container at its largest: a vector grown by appending holds up to twice
// its entries, and a copy while it grows).
// - Per copy: its member index (4 bytes, up to 8 while the lists grow; the
//   allocator keeps those blocks once the lists are freed), then, once its
//   chunk is grown, a halo placement (point, region) in the chunk's result
//   and again in the assembled list (8 + 8 bytes).
constexpr std::uint64_t kBytesPerCopy = 24;
// - Per region (at most copies / tau): its plane in the chunk's result and in
//   the assembled list (24 + 24 bytes).
constexpr std::uint64_t kBytesPerRegion = 48;
// - Per chunk: its record (72 bytes, up to three times that while the list
//   grows), its cell's key and slot while the chunks are built (about 100
//   bytes), its result record (72 bytes) and progress row (41 bytes), and the
//   smallest heap blocks of its lists.
constexpr std::uint64_t kBytesPerChunk = 384;
// - Per point: its core index (up to 8 bytes), its computed normal (12) and
//   its label (4).
constexpr std::uint64_t kBytesPerPoint = 24;
// - Per member of a chunk being grown: the grower's working set (pool,
//   region and seed bookkeeping, growth frontiers, the regions' point lists,
//   the leftover passes' voxel groups). Measured at 45 to 100 bytes on real
//   scans grown as one chunk.
constexpr std::uint64_t kBytesPerMemberGrown = 128;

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
            grid = choose_chunk_grid(cloud.points.size(), chunking.target_points_per_chunk, extent);
        }
    }
    return {grid, ChunkGeometry(box, grid, epsilon * chunking.overlap_factor)};
}

/// Chunk memberships of all points, saturating.
std::uint64_t count_copies(const PointCloud& cloud, const ChunkGeometry& geometry) {
    std::uint64_t copies = 0;
    for (const Vec3f& p : cloud.points) {
        std::uint64_t cells = 1;
        for (int a = 0; a < 3; ++a) {
            const AxisSpan s = geometry.span(p, a);
            // At most 2^62: the indices lie on one grid axis.
            cells = saturating_mul(cells, static_cast<std::uint64_t>(s.hi - s.lo) + 1);
        }
        copies = saturating_add(copies, cells);
    }
    return copies;
}

/// Sizes that the chunk stage's memory follows, known before any chunk exists.
struct ChunkStageSize {
    std::uint64_t points = 0;
    std::uint64_t copies = 0;  // chunk memberships, core and halo
    std::uint64_t chunks = 0;  // occupied cells, at most
    /// Members of the largest chunks, in descending order, as many as may be
    /// grown at once; empty when the chunks were not counted one by one.
    std::vector<std::uint64_t> largest;
};

/// Members of the chunks that `workers` threads grow at the same time, at most.
std::uint64_t grown_at_once(const ChunkStageSize& size, std::uint64_t workers) {
    if (size.largest.empty()) return std::min(size.copies, saturating_mul(workers, size.points));
    const auto end = size.largest.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                                workers, size.largest.size()));
    std::uint64_t members = 0;
    for (auto m = size.largest.begin(); m != end; ++m) members = saturating_add(members, *m);
    return members;
}

/// Bytes that the chunk stage (chunk lists, per-chunk results and their
/// assembly, the growers' working sets and its per-point arrays) holds at its
/// peak beyond what the process held before it, with `workers` threads
/// growing chunks, saturating: every structure alive at the same moment at
/// its largest, growth slack included.
std::uint64_t chunk_stage_bytes(const ChunkStageSize& size, std::uint64_t workers,
                                std::uint64_t min_region_size) {
    const std::uint64_t regions = size.copies / std::max<std::uint64_t>(min_region_size, 1);
    std::uint64_t bytes = saturating_mul(size.copies, kBytesPerCopy);
    bytes = saturating_add(bytes, saturating_mul(regions, kBytesPerRegion));
    bytes = saturating_add(bytes, saturating_mul(size.chunks, kBytesPerChunk));
    bytes = saturating_add(bytes, saturating_mul(size.points, kBytesPerPoint));
    return saturating_add(bytes,
                          saturating_mul(grown_at_once(size, workers), kBytesPerMemberGrown));
}

/// The chunk stage's sizes for a grid whose copies are known, with the member
/// counts of its `workers` largest chunks. With `count_each_chunk`, a grid of
/// no more cells than points is counted cell by cell (a dense array, no
/// larger than the per-point arrays): its chunks and the largest of them are
/// then exact. Otherwise every copy may open a chunk and each thread may grow
/// a chunk of every point.
ChunkStageSize measure_chunk_stage(const PointCloud& cloud, const ChunkGeometry& geometry,
                                   const ChunkGrid& grid, std::uint64_t copies,
                                   std::uint64_t workers, bool count_each_chunk) {
    ChunkStageSize size;
    size.points = cloud.points.size();
    size.copies = copies;
    const std::uint64_t cells = saturating_cells(grid);
    if (!count_each_chunk || cells > size.points) {
        size.chunks = std::min(copies, cells);
        return size;
    }
    std::vector<std::uint64_t> members(static_cast<std::size_t>(cells), 0);
    for (const Vec3f& p : cloud.points) {
        const AxisSpan sx = geometry.span(p, 0);
        const AxisSpan sy = geometry.span(p, 1);
        const AxisSpan sz = geometry.span(p, 2);
        for (std::int64_t x = sx.lo; x <= sx.hi; ++x) {
            for (std::int64_t y = sy.lo; y <= sy.hi; ++y) {
                const std::uint64_t row =
                    (static_cast<std::uint64_t>(x) * grid.gy + static_cast<std::uint64_t>(y)) *
                    grid.gz;
                for (std::int64_t z = sz.lo; z <= sz.hi; ++z) {
                    ++members[row + static_cast<std::uint64_t>(z)];
                }
            }
        }
    }
    size.chunks = static_cast<std::uint64_t>(
        members.size() - static_cast<std::size_t>(std::count(members.begin(), members.end(), 0)));
    const auto largest = members.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                               std::max<std::uint64_t>(workers, 1), size.chunks));
    std::partial_sort(members.begin(), largest, members.end(), std::greater<>());
    size.largest.assign(members.begin(), largest);
    return size;
}

/// What a number of workers needs against what the budget allows, on each
/// side of the headroom.
struct StageDemand {
    std::uint64_t resident = 0;       // the stage's data
    std::uint64_t address_space = 0;  // and everything its threads map
    std::uint64_t data = 0;           // and the threads' writable mappings

    bool fits(const MemoryHeadroom& room) const {
        return resident <= room.resident && address_space <= room.address_space &&
               data <= room.data;
    }
};

/// The calling thread is one of the workers: `workers` - 1 threads are
/// started, one after another (run_on_threads). Those that find no idle arena
/// map one each, and one more arena reserve covers the mapping at twice its
/// size that each new arena starts as.
StageDemand stage_demand(const ChunkStageSize& size, std::uint64_t workers,
                         const ChunkStageBudget& budget) {
    const std::uint64_t bytes = chunk_stage_bytes(size, workers, budget.min_region_size);
    const std::uint64_t threads = workers - 1;
    const ThreadMapping& thread = budget.thread;
    const std::uint64_t new_arenas = saturating_sub(threads, budget.idle_arenas);
    const std::uint64_t arenas = new_arenas > 0 ? new_arenas + 1 : 0;
    StageDemand demand;
    demand.resident = bytes;
    demand.data = saturating_add(bytes, saturating_mul(threads, thread.stack_and_tls));
    demand.address_space = saturating_add(demand.data, saturating_mul(arenas, thread.malloc_arena));
    return demand;
}

/// What the stage needs and what the process can still get, on the side of
/// the headroom that refuses a demand (the one with the least room when
/// several do).
struct Shortfall {
    std::uint64_t need;
    std::uint64_t room;
};

Shortfall shortfall(const StageDemand& demand, const MemoryHeadroom& room) {
    Shortfall s{0, kNoMemoryLimit};
    const Shortfall sides[] = {{demand.resident, room.resident},
                               {demand.address_space, room.address_space},
                               {demand.data, room.data}};
    for (const Shortfall& side : sides) {
        if (side.need > side.room && side.room < s.room) s = side;
    }
    return s;
}

/// Whole MiB: a need rounded up and a headroom rounded down, so that a need
/// is never printed below a headroom that it exceeds.
std::string need_mib(std::uint64_t bytes) {
    return std::to_string((bytes >> 20) + ((bytes & ((1 << 20) - 1)) != 0 ? 1 : 0)) + " MiB";
}
std::string room_mib(std::uint64_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

/// The most workers (at least 1, at most the budget's) whose
/// chunk stage fits the budget; refuses (std::runtime_error) a stage that
/// does not fit even with one; see plan_chunk_stage.
std::size_t chunk_stage_workers(const PointCloud& cloud, const ChunkingConfig& chunking,
                                const ChunkGeometry& geometry, const ChunkGrid& grid,
                                const ChunkStageBudget& budget) {
    const std::uint64_t n = cloud.points.size();
    // Bound the chunk stage's memory before anything is allocated for it, so
    // that a stage that could never complete fails at once instead of running
    // until memory is exhausted, or until the kernel ends the process for it.
    // A stage that fits with fewer threads runs with fewer: the working sets
    // of the chunks grown at once and the threads' own mappings are what
    // grows with them.
    const MemoryHeadroom& room = budget.headroom;
    const std::uint64_t available = std::min({room.resident, room.address_space, room.data});
    const std::uint64_t copies = count_copies(cloud, geometry);
    // The copies alone could not be held: no need to count the chunks.
    const bool hopeless = saturating_mul(copies, kBytesPerCopy) > available;
    const ChunkStageSize size =
        measure_chunk_stage(cloud, geometry, grid, copies, budget.workers, !hopeless);
    // Workers beyond the chunks still share the normals pass; they add
    // thread mappings but no chunk grown at once.
    for (std::uint64_t workers = std::max<std::uint64_t>(budget.workers, 1); workers >= 1;
         --workers) {
        if (stage_demand(size, workers, budget).fits(room)) return workers;
    }

    const Shortfall one_worker = shortfall(stage_demand(size, 1, budget), room);
    // One chunk of every point, grown by one worker.
    ChunkStageSize whole;
    whole.points = whole.copies = n;
    whole.chunks = 1;
    whole.largest = {n};
    const StageDemand whole_demand = stage_demand(whole, 1, budget);
    const bool caller_grid =
        chunking.enabled && (chunking.mode == "explicit" || chunking.target_given);
    if (caller_grid && whole_demand.fits(room)) {
        throw std::runtime_error(
            "chunking grid too fine for its halo: its chunks would take more than the " +
            room_mib(one_worker.room) +
            " of memory this process can still get; use fewer chunks or a smaller "
            "overlap_factor");
    }
    // No grid of the caller's is to blame: say what the cloud needs.
    const Shortfall s = caller_grid ? shortfall(whole_demand, room) : one_worker;
    const char* what = caller_grid        ? "even as one chunk it needs "
                       : chunking.enabled ? "its chunks grown one at a time need "
                                          : "as one chunk it needs ";
    throw std::runtime_error("not enough memory to segment this cloud: " + std::string(what) +
                             need_mib(s.need) + ", this process can still get " + room_mib(s.room));
}

}  // namespace

std::uint64_t count_chunk_copies(const PointCloud& cloud, const ChunkingConfig& chunking,
                                 float epsilon) {
    if (cloud.points.empty()) return 0;
    return count_copies(cloud, lay_out_chunks(cloud, chunking, epsilon).geometry);
}

ChunkStagePlan plan_chunk_stage(const PointCloud& cloud, const ChunkingConfig& chunking,
                                float epsilon, const ChunkStageBudget& budget) {
    const std::size_t n = cloud.points.size();
    ChunkStagePlan plan;
    if (n == 0) return plan;
    const ChunkLayout layout = lay_out_chunks(cloud, chunking, epsilon);
    plan.workers = chunk_stage_workers(cloud, chunking, layout.geometry, layout.grid, budget);
    const ChunkGeometry& geometry = layout.geometry;
    const ChunkGrid& grid = layout.grid;
    std::vector<Chunk>& chunks = plan.chunks;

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
    return plan;
}

std::vector<Chunk> build_chunks(const PointCloud& cloud, const ChunkingConfig& chunking,
                                float epsilon, const ChunkStageBudget& budget) {
    return plan_chunk_stage(cloud, chunking, epsilon, budget).chunks;
}

}  // namespace quorlane
