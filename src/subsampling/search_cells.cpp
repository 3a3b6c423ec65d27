#include "subsampling/search_cells.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "common/finite_xyz.hpp"

namespace subsampling {

namespace {

float float_of_bits(std::uint32_t bits) noexcept {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

std::uint32_t bits_of_float(float value) noexcept {
    std::uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

}  // namespace

float largest_gap_within(float r2) noexcept {
    // Non-negative floats are ordered like their bit patterns and x -> fl32(x*x)
    // never decreases, so the floats that pass form a prefix of the patterns.
    // Invariant: the square of lo passes, that of hi does not (hi starts at
    // +inf, whose square exceeds any finite r2).
    std::uint32_t lo = 0;
    std::uint32_t hi = bits_of_float(std::numeric_limits<float>::infinity());
    while (hi - lo > 1) {
        const std::uint32_t mid = lo + (hi - lo) / 2;
        const float x = float_of_bits(mid);
        if (x * x <= r2) {
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return float_of_bits(lo);
}

// Why w covers every removable pair: each rounded square enters d2 through
// float32 sums of non-negative terms, and rounding never decreases a sum below
// its larger term, so a pair that passes r2 >= d2 has fl32(dx * dx) <= r2 on
// every axis, hence |fl32(dx)| <= R = largest_gap_within(r2). The exact
// difference then exceeds R by at most half a float32 step, R * 2^-24 (R is at
// least 2^-75, a normal float); the factor 1 + 2^-20 covers that with room to
// spare for the double product. Magnitudes: w lies in [2^-75, 2^65), so
// 1 / w is finite and a shifted coordinate (below 2^128) times it stays far
// below the double range.
SearchCells::SearchCells(float r2) noexcept
    : half_width_(static_cast<double>(largest_gap_within(r2)) * (1.0 + 0x1p-20)),
      inv_(1.0 / half_width_) {}

// A coordinate whose scaled value reaches 2^62 is at least about 2^62 * w, and
// float32 values there are spaced by more than 2^38 * w: two different ones are
// never within w of each other, and one just below the threshold is never
// within w of one above it. So a far coordinate can only meet its own exact
// value, and its bit pattern serves as its cell on that axis; patterns of
// finite floats are below 2^31, so 2^62 + pattern fits in 64 bits and stays
// clear of the near keys, which are below 2^62.
std::int64_t SearchCells::key(float s) const noexcept {
    const double scaled = static_cast<double>(s) * inv_;
    if (is_far(scaled)) return kFarKeys + static_cast<std::int64_t>(bits_of_float(s));
    return static_cast<std::int64_t>(std::floor(scaled));
}

planekit::VoxelCoord SearchCells::cell_of(const float* point) const noexcept {
    if (!planekit::finite_xyz(point)) {
        // Search boxes start at -2 or above on every axis.
        constexpr std::int64_t kNowhere = std::numeric_limits<std::int64_t>::min();
        return {kNowhere, kNowhere, kNowhere};
    }
    return {key(point[0]), key(point[1]), key(point[2])};
}

planekit::CellBox SearchCells::box_of(const float* center) const noexcept {
    planekit::CellBox box;
    std::int64_t* lo[3] = {&box.lo.ix, &box.lo.iy, &box.lo.iz};
    std::int64_t* hi[3] = {&box.hi.ix, &box.hi.iy, &box.hi.iz};
    for (int a = 0; a < 3; ++a) {
        const double c = static_cast<double>(center[a]);
        if (is_far(c * inv_)) {
            *lo[a] = *hi[a] = key(center[a]);
            continue;
        }
        // Every coordinate u within w of c satisfies c - w <= u <= c + w
        // exactly; u is a double, and rounding, the product by a positive
        // inv and floor all keep that order, so its key lies in [lo, hi]
        // without any extra margin. u is near too (see key()), hence the cap.
        *lo[a] = static_cast<std::int64_t>(std::floor((c - half_width_) * inv_));
        *hi[a] =
            std::min(static_cast<std::int64_t>(std::floor((c + half_width_) * inv_)), kFarKeys - 1);
    }
    return box;
}

}  // namespace subsampling
