#pragma once
/// The order in which region growing stores a cloud: along a Morton (Z-order)
/// curve over the cloud's box. Every stage searches the neighbourhoods of
/// points near one another, so with nearby points stored nearby those
/// searches stay in cache whatever order the caller's array came in (a
/// shuffled cloud otherwise costs several times more). Results are mapped
/// back to the caller's point indices, so the order is never visible.

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"

namespace quorlane {

class SpatialOrder {
  public:
    /// The order of `points` (NaN coordinates count as the box minimum).
    explicit SpatialOrder(const std::vector<planekit::Vec3f>& points);

    /// The caller's index of the point stored at position `i`.
    std::uint32_t input_index(std::uint32_t i) const { return order_[i]; }
    /// Rearranges `values`, given per caller index, into storage order.
    template <class T>
    void to_storage(std::vector<T>& values) const {
        std::vector<T> out(values.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = values[order_[i]];
        values.swap(out);
    }
    /// Rearranges `values`, given per storage position, into caller order.
    template <class T>
    void to_input(std::vector<T>& values) const {
        std::vector<T> out(values.size());
        for (std::size_t i = 0; i < out.size(); ++i) out[order_[i]] = values[i];
        values.swap(out);
    }

  private:
    std::vector<std::uint32_t> order_;  // storage position -> caller index
};

}  // namespace quorlane
