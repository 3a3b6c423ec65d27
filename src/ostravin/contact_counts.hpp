#pragma once
/// Contact counts of label pairs, in a flat open-addressing hash map keyed by
/// the packed pair. The contact search updates it once per cross-label
/// neighbour, so it avoids the node allocation of a standard map.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace ostravin {

/// (lower, higher) labels, both non-negative: lower in the high 32 bits.
inline std::uint64_t pack_label_pair(std::int32_t lower, std::int32_t higher) {
    return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(lower)) << 32) |
           static_cast<std::uint32_t>(higher);
}
inline std::int32_t pair_lower(std::uint64_t key) { return static_cast<std::int32_t>(key >> 32); }
inline std::int32_t pair_higher(std::uint64_t key) {
    return static_cast<std::int32_t>(key & 0xFFFFFFFFu);
}

/// One more contact. Counts only meet `min_contact_points` (an int32), so
/// stopping at the int32 maximum keeps every merge decision exact where a
/// plain increment would overflow.
inline void add_contact(std::int32_t& count) {
    if (count < std::numeric_limits<std::int32_t>::max()) ++count;
}

/// Linear probing over a power-of-two table kept at most half full. Keys are
/// packed pairs of non-negative labels, so the all-ones key never occurs and
/// marks an empty slot. Not thread-safe; owned by one call.
class ContactCountMap {
  public:
    ContactCountMap();

    /// The count of `key`, inserted as 0 when absent. The reference stays
    /// valid until the next insertion of another key.
    std::int32_t& count(std::uint64_t key);

    /// Number of distinct keys.
    std::size_t size() const { return size_; }

    /// Calls f(key, count) once per entry, in table order.
    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_) {
            if (s.key != kEmpty) f(s.key, s.count);
        }
    }

  private:
    static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
    struct Slot {
        std::uint64_t key;
        std::int32_t count;
    };

    std::size_t find_slot(std::uint64_t key) const;
    void grow();

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace ostravin
