#pragma once
/// Unsigned 64-bit arithmetic that sticks at the type's limits instead of
/// wrapping: for counts and byte totals that are only compared with a bound,
/// where a wrapped product would pass as a small one.

#include <cstdint>
#include <limits>

namespace planekit {

inline constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    std::uint64_t product;
    return __builtin_mul_overflow(a, b, &product) ? kSaturated : product;
}

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum;
    return __builtin_add_overflow(a, b, &sum) ? kSaturated : sum;
}

/// a - b, or 0 when b is larger.
inline std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace planekit
