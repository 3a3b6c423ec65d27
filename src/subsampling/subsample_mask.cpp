#include "subsampling/subsample_mask.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace subsampling {

namespace {

using ShiftedPoints = Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor>;

bool finite_row(const float* p) {
    return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]);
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
    // An infinite distance would make every search bound NaN, so no point
    // could remove another.
    if (std::isinf(r)) throw std::runtime_error("min_distance must be finite");
    const auto n = static_cast<std::uint64_t>(points.rows());
    planekit::require_row_count(n, planekit::kMaxCellMapRows, "coords");

    std::vector<std::uint8_t> mask(n, 0);
    if (n == 0) return mask;

    // Column minima of the finite values only. A NaN or an infinity taken as
    // a minimum would turn every shifted coordinate of its column into NaN or
    // infinity, and every point would then be kept, however close. A column
    // without a finite value is not shifted.
    const float none = std::numeric_limits<float>::infinity();
    float low[3] = {none, none, none};
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        for (int a = 0; a < 3; ++a) {
            const float v = points(i, a);
            if (v < low[a] && std::isfinite(v)) low[a] = v;
        }
    }
    for (float& l : low) {
        if (l == none) l = 0.0f;
    }

    // The shifted copy, noting the largest finite shifted coordinate per axis
    // (shifted coordinates are never negative).
    ShiftedPoints shifted(points.rows(), 3);
    float top[3] = {-1.0f, -1.0f, -1.0f};
    for (Eigen::Index i = 0; i < points.rows(); ++i) {
        for (int a = 0; a < 3; ++a) {
            const float s = points(i, a) - low[a];
            shifted(i, a) = s;
            if (s > top[a] && std::isfinite(s)) top[a] = s;
        }
    }

    const double inv = static_cast<double>(1.0f / r);
    // Past 2^63 cells along an axis, cell indices would collapse onto
    // INT64_MIN: search boxes would come out empty (kept points closer than
    // min_distance) or pile every point into one cell (quadratic time).
    for (int a = 0; a < 3; ++a) {
        if (top[a] < 0.0f) continue;  // no finite coordinate on this axis
        const double far_bound = std::floor(static_cast<double>(top[a] + r) * inv);
        if (!(far_bound < 9223372036854775808.0)) {
            throw std::runtime_error(
                "min_distance is too small for the extent of coords (cell indices would "
                "overflow)");
        }
    }

    const planekit::VoxelCellMap cells = build_voxel_cell_map(shifted, r);
    planekit::CellLookupCache lookups(cells);

    std::vector<std::uint8_t> keep(n, 1);
    const float r2 = r * r;
    const float* xyz = shifted.data();
    for (std::uint64_t k = 0; k < n; ++k) {
        if (keep[k] == 0) continue;
        mask[k] = 1;
        const float* c = xyz + 3 * k;
        // A non-finite coordinate makes every distance to this point NaN or
        // infinite, so it can remove nothing.
        if (!finite_row(c)) continue;
        const planekit::CellBox box = planekit::radius_cell_box(c, r, inv);
        planekit::for_each_occupied_cell(
            cells, box,
            [&](const planekit::VoxelCellMap::Cell& cell) {
                const std::uint32_t* end = cells.rows_end(cell);
                for (const std::uint32_t* row = cells.rows_begin(cell); row != end; ++row) {
                    const std::uint32_t j = *row;
                    // Earlier rows are settled: clearing their keep byte could not
                    // change the mask.
                    if (j <= k || keep[j] == 0) continue;
                    const float* p = xyz + 3 * static_cast<std::size_t>(j);
                    const float dx = p[0] - c[0];
                    const float dy = p[1] - c[1];
                    const float dz = p[2] - c[2];
                    const float d2 = (dy * dy + dx * dx) + dz * dz;
                    if (r2 >= d2) keep[j] = 0;
                }
            },
            &lookups);
    }
    return mask;
}

}  // namespace subsampling
