#pragma once
/// The cells through which the greedy subsampling finds the points that a
/// kept point may remove, for any finite squared distance bound.
///
/// The greedy rule compares float32 squared distances with r2 = fl32(r * r);
/// cells only decide which pairs get compared, so their geometry costs time,
/// never correctness, as long as a kept point's search box holds every point
/// the rule lets it remove. The cells below are built from that rule rather
/// than from r: the box half-width w covers the largest float32 axis gap whose
/// square still passes, and far coordinates, whose cell index would not fit in
/// 64 bits, are keyed by their own bit pattern, since at that distance no two
/// different float32 values lie within w of each other.

#include <cstdint>

#include "common/voxel_cell.hpp"
#include "common/voxel_cell_map.hpp"

namespace subsampling {

/// The largest float32 x >= 0 whose float32 square fl32(x * x) is at most
/// `r2` (finite, >= 0). At least 2^-75 (below it every square rounds to 0),
/// at most about 1.8e19. Pure function; any thread.
float largest_gap_within(float r2) noexcept;

/// Cell keys and search boxes for one finite squared bound r2, over shifted
/// coordinates (finite ones are >= 0). Immutable after construction; any
/// number of threads may use one.
class SearchCells {
  public:
    /// Per-axis keys from here up are 2^62 plus a float32 bit pattern; keys
    /// below are floor(double(s) / w), so the two ranges never meet.
    static constexpr std::int64_t kFarKeys = std::int64_t{1} << 62;

    /// `r2`: the float32 squared distance bound, finite and >= 0.
    explicit SearchCells(float r2) noexcept;

    /// The half-width w of every search box (in coordinate units): slightly
    /// more than largest_gap_within(r2), so it covers the exact difference of
    /// any two coordinates whose float32 difference passes.
    double half_width() const noexcept { return half_width_; }

    /// The cell of a shifted point. Rows with a NaN or infinite coordinate go
    /// to a cell that no search box reaches: under a finite bound their
    /// distances are NaN or infinite, so they neither remove nor are removed.
    planekit::VoxelCoord cell_of(const float* point) const noexcept;

    /// The cells holding every point whose coordinates each lie within w of
    /// `center` (three finite shifted coordinates). At most 3 cells per axis,
    /// one on an axis where the centre is far.
    planekit::CellBox box_of(const float* center) const noexcept;

  private:
    bool is_far(double scaled) const noexcept { return !(scaled < kFarScaled); }
    std::int64_t key(float s) const noexcept;

    static constexpr double kFarScaled = 4611686018427387904.0;  // 2^62
    double half_width_;
    double inv_;  // 1 / half_width_: the cell edge is w
};

}  // namespace subsampling
