#pragma once
/// Lookup tables for the hot loops of region growing: a point index to a dense
/// slot (paged), a grid cell (three 64-bit indices) to a dense number, and a
/// set of region pairs (both by open addressing). Flat arrays, insert-only,
/// cleared for reuse, so a worker keeps one instance across chunks without
/// allocating per lookup.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

namespace quorlane {

inline constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

/// splitmix64's finaliser: spreads every input bit over the whole word.
inline std::uint64_t mix_bits(std::uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

/// Smallest power of two holding `count` entries at a load of at most one half.
inline std::size_t table_capacity(std::size_t count) {
    std::size_t cap = 16;
    while (cap < 2 * count) cap *= 2;
    return cap;
}

/// Map from a point index to a 32-bit slot, for keys that come in runs of
/// nearby indices (a chunk's members when the cloud is stored in spatial
/// order): pages of 64 consecutive keys, each a flat array, found through a
/// page table over the whole index range. A lookup is two loads, and the
/// lookups of neighbouring points touch the same few pages.
class PagedSlotMap {
  public:
    /// Empties the map; keys will lie below `key_range`. Only the pages used
    /// since the last reset are cleared.
    void reset(std::size_t key_range) {
        for (const std::uint32_t page : used_pages_) table_[page] = kAbsent;
        table_.resize((key_range >> kShift) + 1, kAbsent);
        used_pages_.clear();
        slots_.clear();
    }

    void insert(std::uint32_t key, std::uint32_t slot) {
        std::uint32_t& page = table_[key >> kShift];
        if (page == kAbsent) {
            page = static_cast<std::uint32_t>(used_pages_.size());
            used_pages_.push_back(key >> kShift);
            slots_.resize(slots_.size() + kPage, kAbsent);
        }
        slots_[(static_cast<std::size_t>(page) << kShift) | (key & (kPage - 1))] = slot;
    }

    /// The key's slot, or kAbsent.
    std::uint32_t find(std::uint32_t key) const {
        const std::uint32_t page = table_[key >> kShift];
        if (page == kAbsent) return kAbsent;
        return slots_[(static_cast<std::size_t>(page) << kShift) | (key & (kPage - 1))];
    }

  private:
    static constexpr unsigned kShift = 6;
    static constexpr std::uint32_t kPage = 1u << kShift;
    std::vector<std::uint32_t> table_;       // page of keys -> its page in slots_, or kAbsent
    std::vector<std::uint32_t> slots_;       // kPage entries per used page
    std::vector<std::uint32_t> used_pages_;  // pages of keys holding an entry
};

/// A grid cell: one signed 64-bit index per axis. Keying cells by the triple
/// (instead of a linear id x * ny * nz + ...) keeps distinct cells distinct for
/// grids of any size.
struct CellKey {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::int64_t z = 0;

    bool operator==(const CellKey& o) const { return x == o.x && y == o.y && z == o.z; }
    bool operator<(const CellKey& o) const {
        if (x != o.x) return x < o.x;
        if (y != o.y) return y < o.y;
        return z < o.z;
    }
};

/// Numbers distinct cells densely (0, 1, 2, ... in order of first insertion).
class CellNumbering {
  public:
    void reset(std::size_t expected) {
        keys_.clear();
        keys_.reserve(expected);
        rehash(table_capacity(expected));
    }

    std::size_t size() const { return keys_.size(); }
    const std::vector<CellKey>& keys() const { return keys_; }

    /// The cell's number, adding the cell when it is new.
    std::uint32_t find_or_add(const CellKey& key) {
        std::size_t i = hash(key) & mask_;
        while (table_[i] != kAbsent) {
            if (keys_[table_[i]] == key) return table_[i];
            i = (i + 1) & mask_;
        }
        if (keys_.size() >= kAbsent - 1) throw std::length_error("too many grid cells");
        const auto number = static_cast<std::uint32_t>(keys_.size());
        keys_.push_back(key);
        table_[i] = number;
        if (2 * keys_.size() > table_.size()) rehash(table_.size() * 2);
        return number;
    }

    /// The cell's number, or kAbsent when it was never added.
    std::uint32_t find(const CellKey& key) const {
        std::size_t i = hash(key) & mask_;
        while (table_[i] != kAbsent) {
            if (keys_[table_[i]] == key) return table_[i];
            i = (i + 1) & mask_;
        }
        return kAbsent;
    }

  private:
    static std::uint64_t hash(const CellKey& k) {
        return mix_bits(
            static_cast<std::uint64_t>(k.x) ^
            mix_bits(static_cast<std::uint64_t>(k.y) ^ mix_bits(static_cast<std::uint64_t>(k.z))));
    }

    void rehash(std::size_t cap) {
        table_.assign(cap, kAbsent);
        mask_ = cap - 1;
        for (std::uint32_t n = 0; n < keys_.size(); ++n) {
            std::size_t i = hash(keys_[n]) & mask_;
            while (table_[i] != kAbsent) i = (i + 1) & mask_;
            table_[i] = n;
        }
    }

    std::vector<CellKey> keys_;
    std::vector<std::uint32_t> table_;  // cell numbers; kAbsent marks an empty entry
    std::size_t mask_ = 0;
};

/// A set of region pairs (a, b) with a < b < 2^32 - 1, each held once however
/// often it is inserted, so its size follows the distinct pairs rather than
/// the insertions.
class RegionPairSet {
  public:
    /// Adds the pair; true when it was not in the set yet.
    bool insert(std::uint32_t a, std::uint32_t b) {
        const std::uint64_t key = (std::uint64_t{a} << 32) | b;
        if (2 * (size_ + 1) > table_.size()) rehash(table_capacity(size_ + 1));
        std::size_t i = mix_bits(key) & mask_;
        while (table_[i] != kEmpty) {
            if (table_[i] == key) return false;
            i = (i + 1) & mask_;
        }
        table_[i] = key;
        ++size_;
        return true;
    }

  private:
    // a < b, so no pair packs to all ones.
    static constexpr std::uint64_t kEmpty = std::numeric_limits<std::uint64_t>::max();

    void rehash(std::size_t cap) {
        std::vector<std::uint64_t> old(cap, kEmpty);
        old.swap(table_);
        mask_ = cap - 1;
        for (const std::uint64_t key : old) {
            if (key == kEmpty) continue;
            std::size_t i = mix_bits(key) & mask_;
            while (table_[i] != kEmpty) i = (i + 1) & mask_;
            table_[i] = key;
        }
    }

    std::vector<std::uint64_t> table_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace quorlane
