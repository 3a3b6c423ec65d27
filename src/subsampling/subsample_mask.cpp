#include "subsampling/subsample_mask.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

#include "common/finite_xyz.hpp"
#include "subsampling/search_cells.hpp"

namespace subsampling {

namespace {

using ShiftedPoints = Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor>;

/// The greedy rule's test: kept point `c` removes point `p` when their float32
/// squared distance, x and y squares summed first, is at most r2 (never on NaN).
bool removes(const float* c, const float* p, float r2) {
    const float dx = p[0] - c[0];
    const float dy = p[1] - c[1];
    const float dz = p[2] - c[2];
    const float d2 = (dy * dy + dx * dx) + dz * dz;
    return r2 >= d2;
}

/// The greedy mask when r2 is +inf (min_distance above about 1.8e19): every
/// squared distance passes unless it is NaN, and it is NaN exactly when one
/// coordinate difference is, that is when either point has a NaN coordinate or
/// both have the same infinity on one axis (the squares and their sums are
/// never NaN otherwise). So whether an earlier kept point removes a point
/// depends only on the two points' patterns (finite, +inf or -inf on each axis):
/// one pass over 27 patterns, linear however many points share one.
void mask_under_infinite_bound(const ShiftedPoints& shifted, std::vector<std::uint8_t>& mask) {
    constexpr int kPatterns = 27;
    const auto axis_class = [](float v) { return std::isinf(v) ? (v > 0.0f ? 1 : 2) : 0; };
    bool removes_pattern[kPatterns][kPatterns];
    for (int p = 0; p < kPatterns; ++p) {
        for (int q = 0; q < kPatterns; ++q) {
            bool same_infinity = false;
            for (int a = 0, pa = p, qa = q; a < 3; ++a, pa /= 3, qa /= 3) {
                same_infinity = same_infinity || (pa % 3 != 0 && pa % 3 == qa % 3);
            }
            removes_pattern[p][q] = !same_infinity;
        }
    }

    bool taken[kPatterns] = {};  // some earlier kept point removes every later point of it
    for (std::size_t i = 0; i < mask.size(); ++i) {
        const float* p = shifted.data() + 3 * i;
        mask[i] = 1;
        if (std::isnan(p[0]) || std::isnan(p[1]) || std::isnan(p[2])) continue;
        const int pattern = axis_class(p[0]) + 3 * axis_class(p[1]) + 9 * axis_class(p[2]);
        if (taken[pattern]) {
            mask[i] = 0;
            continue;
        }
        for (int q = 0; q < kPatterns; ++q) taken[q] = taken[q] || removes_pattern[pattern][q];
    }
}

}  // namespace

planekit::VoxelCellMap build_voxel_cell_map(CoordsView points, float voxel_size) {
    return planekit::VoxelCellMap::index_points(
        points.data(), static_cast<std::uint64_t>(points.rows()), 1.0f / voxel_size,
        planekit::VoxelCellMap::CellOrder::first_seen, "coords");
}

std::vector<std::uint8_t> compute_subsample_mask(CoordsView points, float min_distance) {
    const float r = min_distance;
    if (!(r > 0.0f)) throw std::runtime_error("min_distance must be > 0");
    if (std::isinf(r)) throw std::runtime_error("min_distance must be finite");
    const auto n = static_cast<std::uint64_t>(points.rows());
    planekit::require_row_count(n, planekit::kMaxCellMapRows, "coords");

    std::vector<std::uint8_t> mask(n, 0);
    if (n == 0) return mask;

    // Column minima over the rows whose three coordinates are all finite: the
    // only rows that take part in distances. A NaN or an infinity taken as a
    // minimum would turn every shifted coordinate of its column into NaN or
    // infinity, so that every point would be kept however close; and a row
    // with a non-finite coordinate elsewhere (NaN, -1e30, 0) would still pull
    // its column's shift far away and cost the other points the float32
    // precision their distances need. A cloud without such a row is not
    // shifted.
    const float none = std::numeric_limits<float>::infinity();
    float low[3] = {none, none, none};
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        const float row[3] = {points(i, 0), points(i, 1), points(i, 2)};
        if (!planekit::finite_xyz(row)) continue;
        for (int a = 0; a < 3; ++a) {
            if (row[a] < low[a]) low[a] = row[a];
        }
    }
    for (float& l : low) {
        if (l == none) l = 0.0f;
    }

    ShiftedPoints shifted(points.rows(), 3);
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        for (int a = 0; a < 3; ++a) shifted(i, a) = points(i, a) - low[a];
    }

    const float r2 = r * r;
    if (std::isinf(r2)) {
        mask_under_infinite_bound(shifted, mask);
        return mask;
    }

    const SearchCells grid(r2);
    const float* xyz = shifted.data();
    const planekit::VoxelCellMap cells = planekit::VoxelCellMap::index_rows(
        n, planekit::VoxelCellMap::CellOrder::first_seen, "coords",
        [&](std::uint32_t i) { return grid.cell_of(xyz + 3 * static_cast<std::size_t>(i)); });
    planekit::CellLookupCache lookups(cells);

    std::vector<std::uint8_t> keep(n, 1);
    for (std::uint64_t k = 0; k < n; ++k) {
        if (keep[k] == 0) continue;
        mask[k] = 1;
        const float* c = xyz + 3 * k;
        // A non-finite coordinate makes every distance to this point NaN or
        // infinite, so under a finite bound it can remove nothing.
        if (!planekit::finite_xyz(c)) continue;
        planekit::for_each_occupied_cell(
            cells, grid.box_of(c),
            [&](const planekit::VoxelCellMap::Cell& cell) {
                const std::uint32_t* end = cells.rows_end(cell);
                for (const std::uint32_t* row = cells.rows_begin(cell); row != end; ++row) {
                    const std::uint32_t j = *row;
                    // Earlier rows are settled: clearing their keep byte could not
                    // change the mask.
                    if (j <= k || keep[j] == 0) continue;
                    if (removes(c, xyz + 3 * static_cast<std::size_t>(j), r2)) keep[j] = 0;
                }
            },
            &lookups);
    }
    return mask;
}

}  // namespace subsampling
