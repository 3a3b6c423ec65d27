#pragma once
/// The finiteness test every module applies to a point before it lets the
/// point take part in a search, a sample or a plane.

#include <cmath>

namespace planekit {

/// True when the three coordinates p[0], p[1], p[2] are all finite (no NaN,
/// no infinity). `p` is anything indexable: a row pointer or a Vec3f.
template <class Xyz>
bool finite_xyz(const Xyz& p) noexcept {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
}

}  // namespace planekit
