/*
 * Implements the contact count table. find_slot mixes the key and probes linearly to the key's
 * slot or the first empty one. count inserts a missing key at zero, growing first when the insert
 * would pass half full. grow doubles the table and refiles every entry.
 */
#include "ostravin/contact_counts.hpp"

namespace ostravin {

namespace {

constexpr std::size_t kInitialSlots = 1024;

/// splitmix64 finaliser: packed pairs differ mostly in their low bits, which
/// this spreads over the whole word before masking.
std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

}  // namespace

ContactCountMap::ContactCountMap()
    : slots_(kInitialSlots, Slot{kEmpty, 0}), mask_(kInitialSlots - 1) {}

std::size_t ContactCountMap::find_slot(std::uint64_t key) const {
    // The table size is a power of two, so masking picks a slot. Probing ends because at least
    // half the slots stay empty.
    std::size_t i = static_cast<std::size_t>(mix(key)) & mask_;
    while (slots_[i].key != kEmpty && slots_[i].key != key) i = (i + 1) & mask_;
    return i;
}

std::int32_t& ContactCountMap::count(std::uint64_t key) {
    std::size_t i = find_slot(key);
    if (slots_[i].key == key) return slots_[i].count;
    // Example: with 1024 slots, the 512th key passes (1024 is not above 1024), while the 513th
    // gives 1026 and doubles the table to 2048. The slot is found again because the mask changed.
    if (2 * (size_ + 1) > slots_.size()) {
        grow();
        i = find_slot(key);
    }
    slots_[i] = Slot{key, 0};
    ++size_;
    return slots_[i].count;
}

void ContactCountMap::grow() {
    // After the swap, slots_ is the new empty table and old holds the previous entries to refile.
    std::vector<Slot> old(2 * slots_.size(), Slot{kEmpty, 0});
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    for (const Slot& s : old) {
        if (s.key != kEmpty) slots_[find_slot(s.key)] = s;
    }
}

}  // namespace ostravin
