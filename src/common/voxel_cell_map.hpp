#pragma once
/// The map from voxel cells to the rows of the points that fall into them,
/// shared by the features and subsampling modules, and the walk over the
/// occupied cells of a search box.
///
/// Layout: one contiguous array of row numbers grouped by cell (ascending
/// within each cell), one record per occupied cell holding its coordinate and
/// its range in that array, and an open-addressing table (linear probing, load
/// at most one half) from the cell hash to the record. Readers only look cells
/// up by key or walk the records in coordinate order, so no result depends on
/// the table's layout.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "common/voxel_cell.hpp"

namespace planekit {

/// Throws std::runtime_error "<name> has more than <max_rows> rows" when
/// n_rows exceeds max_rows.
void require_row_count(std::uint64_t n_rows, std::uint64_t max_rows, const char* name);

/// The most rows a cell map can number with its 32-bit row indices.
constexpr std::uint64_t kMaxCellMapRows = std::numeric_limits<std::uint32_t>::max();

class VoxelCellMap {
  public:
    /// One occupied cell: its coordinate and the range [begin, end) of its rows
    /// in rows(). Never empty.
    struct Cell {
        VoxelCoord coord;
        std::uint32_t begin;
        std::uint32_t end;
    };

    /// In which order the cell records are stored.
    enum class CellOrder {
        first_seen,  // the order in which the build met the cells (no sort)
        coordinate,  // ascending (ix, iy, iz), which lets a box walk skip-scan them
    };

    /// An empty map.
    VoxelCellMap() = default;

    /// Files rows 0 .. n_rows-1 of `xyz` (n_rows x 3 float32, row-major, read
    /// only during the call) under compute_voxel_coord(row, inv). The rows of
    /// each cell come out ascending. Throws std::runtime_error "<name> has more
    /// than 4294967295 rows" before reading anything when n_rows does not fit
    /// a 32-bit row index; std::bad_alloc when memory runs out.
    static VoxelCellMap index_points(const float* xyz, std::uint64_t n_rows, float inv,
                                     CellOrder order, const char* name);

    /// Files rows 0 .. n_rows-1 under the cells that cell_of_row(i) (i a
    /// std::uint32_t row number, called once per row in increasing order)
    /// gives them, for callers whose cells are not the plain floor of
    /// coordinate times inverse size. Same order, guarantees and errors as
    /// index_points, which is this build with compute_voxel_coord.
    template <class CellOfRow>
    static VoxelCellMap index_rows(std::uint64_t n_rows, CellOrder order, const char* name,
                                   CellOfRow&& cell_of_row);

    /// Number of occupied cells.
    std::size_t size() const noexcept { return cells_.size(); }
    bool empty() const noexcept { return cells_.empty(); }
    /// Number of rows the map was built from; every stored row is below it.
    std::uint64_t row_count() const noexcept { return rows_.size(); }
    bool in_coordinate_order() const noexcept { return order_ == CellOrder::coordinate; }

    const std::vector<Cell>& cells() const noexcept { return cells_; }
    /// The stored rows, grouped by cell in the order of cells().
    const std::vector<std::uint32_t>& rows() const noexcept { return rows_; }
    const std::uint32_t* rows_begin(const Cell& cell) const noexcept {
        return rows_.data() + cell.begin;
    }
    const std::uint32_t* rows_end(const Cell& cell) const noexcept {
        return rows_.data() + cell.end;
    }

    /// The record of `coord` (whose hash_voxel_coord is `hash`), or nullptr.
    /// Read-only: any number of threads may look up concurrently.
    const Cell* find(const VoxelCoord& coord, std::uint64_t hash) const noexcept {
        if (slots_.empty()) return nullptr;
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) return nullptr;
            if (static_cast<std::uint32_t>(slot >> 32) == tag) {
                const Cell& cell = cells_[static_cast<std::uint32_t>(slot) - 1];
                if (cell.coord == coord) return &cell;
            }
        }
    }
    const Cell* find(const VoxelCoord& coord) const noexcept {
        return find(coord, hash_voxel_coord(coord));
    }

  private:
    std::uint32_t find_or_insert(const VoxelCoord& coord, std::uint64_t hash);
    void place(std::uint64_t hash, std::uint32_t id);
    void grow_table(std::size_t min_capacity);

    std::vector<Cell> cells_;
    std::vector<std::uint32_t> rows_;
    // Each slot: (upper 32 bits of the cell hash) << 32 | (record index + 1);
    // 0 marks an empty slot.
    std::vector<std::uint64_t> slots_;
    std::size_t mask_ = 0;
    CellOrder order_ = CellOrder::coordinate;  // vacuously true of an empty map
};

template <class CellOfRow>
VoxelCellMap VoxelCellMap::index_rows(std::uint64_t n_rows, CellOrder order, const char* name,
                                      CellOfRow&& cell_of_row) {
    require_row_count(n_rows, kMaxCellMapRows, name);
    const auto n = static_cast<std::uint32_t>(n_rows);
    VoxelCellMap map;
    map.order_ = order;

    // Room for one record per row: pages are committed only as records are
    // written, and the records never move while the cells are counted.
    map.cells_.reserve(n);
    // Clouds hold a few points per cell or more: starting the table at a
    // quarter of the rows saves most of the rehashing as it fills.
    map.grow_table(static_cast<std::size_t>(n / 4));
    // Counting sort by cell: first the cell of every row and the size of every
    // cell, then each row appended to its cell's range in increasing row order.
    std::vector<std::uint32_t> cell_id_of_row(n);
    // Scans list neighbouring points together: a small memo of recently met
    // cells answers most rows without touching the table.
    constexpr std::uint32_t kUnknown = std::numeric_limits<std::uint32_t>::max();
    struct Recent {
        VoxelCoord coord;
        std::uint32_t id;
    };
    std::vector<Recent> recent(256, Recent{{0, 0, 0}, kUnknown});
    for (std::uint32_t i = 0; i < n; ++i) {
        const VoxelCoord coord = cell_of_row(i);
        const std::uint64_t hash = hash_voxel_coord(coord);
        Recent& memo = recent[hash & 255];
        if (memo.id == kUnknown || memo.coord != coord)
            memo = {coord, map.find_or_insert(coord, hash)};
        cell_id_of_row[i] = memo.id;
        ++map.cells_[memo.id].end;  // the count, until the offsets are laid out
    }

    std::vector<std::uint32_t> rank;
    if (order == CellOrder::coordinate && map.cells_.size() > 1) {
        for (std::size_t id = 0; id < map.cells_.size(); ++id) {
            map.cells_[id].begin = static_cast<std::uint32_t>(id);  // remember the old index
        }
        std::sort(map.cells_.begin(), map.cells_.end(),
                  [](const Cell& a, const Cell& b) { return a.coord < b.coord; });
        rank.resize(map.cells_.size());
        for (std::size_t k = 0; k < map.cells_.size(); ++k) {
            rank[map.cells_[k].begin] = static_cast<std::uint32_t>(k);
        }
        for (std::uint64_t& slot : map.slots_) {
            if (slot == 0) continue;
            const std::uint32_t old_id = static_cast<std::uint32_t>(slot) - 1;
            slot = (slot & 0xFFFFFFFF00000000ull) | (static_cast<std::uint64_t>(rank[old_id]) + 1);
        }
    }

    std::uint32_t offset = 0;
    for (Cell& cell : map.cells_) {
        const std::uint32_t count = cell.end;
        cell.begin = offset;
        cell.end = offset;  // the write cursor while the rows are scattered
        offset += count;
    }
    map.rows_.resize(n);
    for (std::uint32_t i = 0; i < n; ++i) {
        const std::uint32_t id = rank.empty() ? cell_id_of_row[i] : rank[cell_id_of_row[i]];
        map.rows_[map.cells_[id].end++] = i;
    }
    return map;
}

/// Inclusive range of cells on each axis.
struct CellBox {
    VoxelCoord lo;
    VoxelCoord hi;
};

/// The cells that cover [c - radius, c + radius] on each axis: per axis
/// lo = floor(double(c - radius) * inv) and hi = floor(double(c + radius) * inv),
/// with the float32 sum and difference widened before the double product and
/// converted like compute_voxel_coord (NaN or out of range: INT64_MIN).
inline CellBox radius_cell_box(const float* center, float radius, double inv) noexcept {
    const auto lo = [&](int a) { return axis_cell_index(center[a] - radius, inv); };
    const auto hi = [&](int a) { return axis_cell_index(center[a] + radius, inv); };
    return {{lo(0), lo(1), lo(2)}, {hi(0), hi(1), hi(2)}};
}

/// Number of cells in the box, saturating at UINT64_MAX; 0 when lo > hi on
/// any axis.
std::uint64_t box_cell_count(const CellBox& box) noexcept;

/// A direct-mapped memo of recent lookups in one map (absent cells included),
/// for one thread. Queries around nearby points, as scans list them, look up
/// mostly the same cells; answering those from a memo of 128 KiB that stays in
/// the core's cache instead of from the map's table saves a miss per cell.
/// Bound to its map, which must not change while the memo is used.
class CellLookupCache {
  public:
    explicit CellLookupCache(const VoxelCellMap& map) : map_(&map) {
        // Every entry starts out holding a true answer, so none needs a
        // "valid" flag.
        const VoxelCoord corner{std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::min()};
        entries_.assign(kEntries, Entry{corner, map.find(corner)});
    }

    /// map.find(coord, hash), remembered.
    const VoxelCellMap::Cell* find(const VoxelCoord& coord, std::uint64_t hash) noexcept {
        Entry& entry = entries_[hash & (kEntries - 1)];
        if (!(entry.coord == coord)) entry = {coord, map_->find(coord, hash)};
        return entry.cell;
    }

  private:
    static constexpr std::size_t kEntries = 4096;
    struct Entry {
        VoxelCoord coord;
        const VoxelCellMap::Cell* cell;
    };
    const VoxelCellMap* map_;
    std::vector<Entry> entries_;
};

/// Calls visit(cell) for every occupied cell of the box, x outermost, then y,
/// then z innermost, each ascending. When the box holds more cells than the
/// map has entries and the map stores its cells in coordinate order, the
/// stored cells are skip-scanned instead of probing every cell of the box:
/// same cells, same order, at a cost bounded by the map rather than the box.
/// Lookups go through `cache` (bound to `map`) when one is given.
template <class Visit>
void for_each_occupied_cell(const VoxelCellMap& map, const CellBox& box, Visit&& visit,
                            CellLookupCache* cache = nullptr) {
    if (map.empty()) return;
    const std::uint64_t count = box_cell_count(box);
    if (count == 0) return;
    if (count <= map.size() || !map.in_coordinate_order()) {
        // Counters stop at hi without incrementing past it, so an axis that
        // ends at the top of the int64 range cannot overflow.
        for (std::int64_t ix = box.lo.ix;; ++ix) {
            const std::uint64_t hx = mix_voxel_index(ix);
            for (std::int64_t iy = box.lo.iy;; ++iy) {
                const std::uint64_t hxy = hx ^ (mix_voxel_index(iy) << 1);
                for (std::int64_t iz = box.lo.iz;; ++iz) {
                    const VoxelCoord coord{ix, iy, iz};
                    const std::uint64_t hash = hxy ^ (mix_voxel_index(iz) << 2);
                    const auto* cell =
                        cache != nullptr ? cache->find(coord, hash) : map.find(coord, hash);
                    if (cell != nullptr) visit(*cell);
                    if (iz == box.hi.iz) break;
                }
                if (iy == box.hi.iy) break;
            }
            if (ix == box.hi.ix) break;
        }
        return;
    }
    // Skip-scan: jump over runs of stored cells outside the box with a binary
    // search, so the cost grows with the occupied cells of the box's x slab
    // and y rows, never with the box volume.
    const auto& cells = map.cells();
    const auto before = [](const VoxelCellMap::Cell& cell, const VoxelCoord& key) {
        return cell.coord < key;
    };
    constexpr std::int64_t kTop = std::numeric_limits<std::int64_t>::max();
    auto it = std::lower_bound(cells.begin(), cells.end(), box.lo, before);
    while (it != cells.end() && it->coord.ix <= box.hi.ix) {
        const VoxelCoord& c = it->coord;
        VoxelCoord next;
        if (c.iy < box.lo.iy) {
            next = {c.ix, box.lo.iy, box.lo.iz};
        } else if (c.iy > box.hi.iy) {
            if (c.ix == kTop) break;
            next = {c.ix + 1, box.lo.iy, box.lo.iz};
        } else if (c.iz < box.lo.iz) {
            next = {c.ix, c.iy, box.lo.iz};
        } else if (c.iz > box.hi.iz) {
            if (c.iy == kTop) {
                if (c.ix == kTop) break;
                next = {c.ix + 1, box.lo.iy, box.lo.iz};
            } else {
                next = {c.ix, c.iy + 1, box.lo.iz};
            }
        } else {
            visit(*it);
            ++it;
            continue;
        }
        it = std::lower_bound(it, cells.end(), next, before);
    }
}

}  // namespace planekit
