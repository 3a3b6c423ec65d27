#pragma once
/// Silent parameter clamps with their two NaN rules: a floor that also catches
/// NaN, and a range that lets NaN through unchanged.

namespace planekit {

/// Values not greater than `floor_value`, and NaN, become `floor_value`.
inline float floor_or_nan(float v, float floor_value) { return (v > floor_value) ? v : floor_value; }

/// Limits to [lo, hi]; NaN passes unchanged.
inline float limit_keep_nan(float v, float lo, float hi) {
    if (v < lo) return lo;
    if (v > hi) return hi;
    return v;
}

}  // namespace planekit
