#pragma once
/// The free points of a chunk: a dense list with a position index, so that a
/// membership test, a removal, a re-insertion and a uniform draw all take
/// constant time. The list's order is arbitrary (removal swaps in the last
/// element); only the draw's uniformity matters.

#include <cstdint>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/bounded_draw.hpp"
#include "quorlane/flat_maps.hpp"

namespace quorlane {

class PointPool {
  public:
    /// The pool holds 0 .. n-1, in ascending order.
    void fill(std::uint32_t n) {
        items_.resize(n);
        position_.resize(n);
        for (std::uint32_t i = 0; i < n; ++i) items_[i] = position_[i] = i;
    }

    bool contains(std::uint32_t p) const { return position_[p] != kAbsent; }
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    const std::vector<std::uint32_t>& items() const { return items_; }

    void remove(std::uint32_t p) {
        const std::uint32_t at = position_[p];
        const std::uint32_t last = items_.back();
        items_[at] = last;
        position_[last] = at;
        items_.pop_back();
        position_[p] = kAbsent;
    }

    void insert(std::uint32_t p) {
        position_[p] = static_cast<std::uint32_t>(items_.size());
        items_.push_back(p);
    }

    /// A uniformly chosen element (not removed). Throws std::range_error
    /// "Set is empty" on an empty pool.
    std::uint32_t draw(std::mt19937& gen) const {
        if (items_.empty()) throw std::range_error("Set is empty");
        return items_[planekit::bounded_draw(gen, items_.size())];
    }

  private:
    std::vector<std::uint32_t> items_;
    std::vector<std::uint32_t> position_;  // index into items_, or kAbsent
};

}  // namespace quorlane
