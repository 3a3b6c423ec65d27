/*
 * Holds the row-limit check, the box cell count, and the hash table behind VoxelCellMap.
 * find_or_insert probes for a cell and appends a new record when it is absent. grow_table keeps
 * the table at most half full by rebuilding every slot from the records through place.
 * index_points is index_rows with compute_voxel_coord on each row.
 */
#include "common/voxel_cell_map.hpp"

#include <stdexcept>
#include <string>

#include "common/saturating.hpp"

namespace planekit {

void require_row_count(std::uint64_t n_rows, std::uint64_t max_rows, const char* name) {
    if (n_rows > max_rows) {
        throw std::runtime_error(std::string(name) + " has more than " + std::to_string(max_rows) +
                                 " rows");
    }
}

// For lo (0, 0, 0) and hi (1, 2, 0), the spans are 1, 2 and 0, so the count is 2 * 3 * 1 = 6.
std::uint64_t box_cell_count(const CellBox& box) noexcept {
    const std::int64_t lo[3] = {box.lo.ix, box.lo.iy, box.lo.iz};
    const std::int64_t hi[3] = {box.hi.ix, box.hi.iy, box.hi.iz};
    std::uint64_t count = 1;
    for (int a = 0; a < 3; ++a) {
        // Any empty axis gives 0 before anything is multiplied.
        if (lo[a] > hi[a]) return 0;
    }
    for (int a = 0; a < 3; ++a) {
        // hi - lo fits in uint64 (at most 2^64 - 1); adding one may not.
        const std::uint64_t span =
            static_cast<std::uint64_t>(hi[a]) - static_cast<std::uint64_t>(lo[a]);
        count = saturating_mul(count, saturating_add(span, 1));
    }
    return count;
}

void VoxelCellMap::place(std::uint64_t hash, std::uint32_t id) {
    std::size_t i = hash & mask_;
    while (slots_[i] != 0) i = (i + 1) & mask_;
    // Storing id + 1 keeps 0 free as the empty mark. The caller's load bound guarantees that a
    // free slot exists.
    slots_[i] = ((hash >> 32) << 32) | (static_cast<std::uint64_t>(id) + 1);
}

void VoxelCellMap::grow_table(std::size_t min_capacity) {
    // The capacity stays a power of two from 64 up, so `& mask_` acts as the modulus. A
    // min_capacity of 0 just doubles it.
    std::size_t capacity = slots_.empty() ? 64 : slots_.size() * 2;
    while (capacity < min_capacity) capacity *= 2;
    slots_.assign(capacity, 0);
    mask_ = capacity - 1;
    for (std::size_t id = 0; id < cells_.size(); ++id) {
        place(hash_voxel_coord(cells_[id].coord), static_cast<std::uint32_t>(id));
    }
}

std::uint32_t VoxelCellMap::find_or_insert(const VoxelCoord& coord, std::uint64_t hash) {
    if (!slots_.empty()) {
        const auto tag = static_cast<std::uint32_t>(hash >> 32);
        // The probe ends at the first empty slot, and the load bound of one half guarantees there
        // is one.
        for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
            const std::uint64_t slot = slots_[i];
            if (slot == 0) break;
            const auto id = static_cast<std::uint32_t>(slot) - 1;
            // The 32-bit tag turns away most colliding slots before the full coordinate is
            // compared.
            if (static_cast<std::uint32_t>(slot >> 32) == tag && cells_[id].coord == coord) {
                return id;
            }
        }
    }
    // Keep the load at most one half, so misses stay short under linear probing.
    if ((cells_.size() + 1) * 2 > slots_.size()) grow_table(0);
    const auto id = static_cast<std::uint32_t>(cells_.size());
    // index_rows uses `end` as the cell's row counter, so it must start at 0.
    cells_.push_back({coord, 0, 0});
    place(hash, id);
    return id;
}

VoxelCellMap VoxelCellMap::index_points(const float* xyz, std::uint64_t n_rows, float inv,
                                        CellOrder order, const char* name) {
    return index_rows(n_rows, order, name, [&](std::uint32_t i) {
        return compute_voxel_coord(xyz + 3 * static_cast<std::size_t>(i), inv);
    });
}

}  // namespace planekit
