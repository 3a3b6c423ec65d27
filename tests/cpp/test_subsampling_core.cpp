// What Python cannot reach in the subsampling core: clouds of 2^32 points or
// more, refused before any row is read, and the search cells, whose boxes must
// hold every point the greedy rule lets a kept point remove.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

#include "subsampling/search_cells.hpp"
#include "subsampling/subsample_mask.hpp"

namespace {

using Rows = Eigen::Map<const Eigen::Matrix<float, Eigen::Dynamic, 3, Eigen::RowMajor>>;

std::string error_of(const subsampling::CoordsView& view, float min_distance) {
    try {
        subsampling::compute_subsample_mask(view, min_distance);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "no exception";
}

}  // namespace

TEST(SubsampleGuards, TooManyRowsAreRefusedBeforeAnyRead) {
    // A view claiming 2^32 rows over a three-float buffer: the guard must fire
    // before anything is read (or allocated for the mask).
    const float one_row[3] = {0.0f, 0.0f, 0.0f};
    const Rows huge(one_row, Eigen::Index{1} << 32, 3);
    EXPECT_EQ(error_of(huge, 1.0f), "coords has more than 4294967295 rows");
    // The distance checks still come first.
    EXPECT_EQ(error_of(huge, 0.0f), "min_distance must be > 0");
    EXPECT_EQ(error_of(huge, INFINITY), "min_distance must be finite");
    EXPECT_THROW(subsampling::build_voxel_cell_map(huge, 1.0f), std::runtime_error);
}

TEST(SubsampleGuards, CellMapOfShiftedCloud) {
    const std::vector<float> xyz = {0.0f, 0.0f, 0.0f, 0.5f, 0.0f, 0.0f,
                                    1.0f, 0.0f, 0.0f, 0.2f, 0.1f, 0.0f};
    const Rows rows(xyz.data(), 4, 3);
    const planekit::VoxelCellMap map = subsampling::build_voxel_cell_map(rows, 0.5f);
    EXPECT_EQ(map.size(), 3u);
    const auto* origin = map.find(planekit::VoxelCoord{0, 0, 0});
    ASSERT_NE(origin, nullptr);
    EXPECT_EQ(std::vector<std::uint32_t>(map.rows_begin(*origin), map.rows_end(*origin)),
              (std::vector<std::uint32_t>{0, 3}));
    EXPECT_EQ(subsampling::compute_subsample_mask(rows, 1.0f),
              (std::vector<std::uint8_t>{1, 0, 0, 0}));
}

namespace {

float next_up(float x) { return std::nextafter(x, std::numeric_limits<float>::infinity()); }

// The float32 values within `steps` representable steps of `x`, finite and >= 0.
std::vector<float> floats_around(double x, int steps) {
    std::vector<float> out;
    float v = static_cast<float>(x);
    for (int i = 0; i < steps && v > 0.0f; ++i) v = std::nextafter(v, 0.0f);
    for (int i = 0; i <= 2 * steps && std::isfinite(v); ++i, v = next_up(v)) out.push_back(v);
    return out;
}

bool in_box(const planekit::CellBox& box, const planekit::VoxelCoord& cell) {
    return box.lo.ix <= cell.ix && cell.ix <= box.hi.ix && box.lo.iy <= cell.iy &&
           cell.iy <= box.hi.iy && box.lo.iz <= cell.iz && cell.iz <= box.hi.iz;
}

}  // namespace

TEST(SearchCells, LargestGapIsTheLastFloatWhoseSquarePasses) {
    const float max = std::numeric_limits<float>::max();
    for (const float r2 :
         {0.0f, 1e-45f, 3e-42f, 1e-40f, 1.2e-38f, 1e-30f, 1e-12f, 0.01f, 1.0f, 2.0f, 1e20f, max}) {
        const float gap = subsampling::largest_gap_within(r2);
        const float gap_squared = gap * gap;
        const float above = next_up(gap);
        const float above_squared = above * above;
        EXPECT_LE(gap_squared, r2) << r2;
        EXPECT_GT(above_squared, r2) << r2;
    }
    // Below 2^-75 every square rounds to 0; 2^-75 squared is the tie that rounds
    // to even, 0 as well.
    EXPECT_EQ(subsampling::largest_gap_within(0.0f), 0x1p-75f);
}

TEST(SearchCells, BoxHoldsEveryPointTheRuleCanRemove) {
    // Centres are taken next to cell borders, to powers of two (where the step
    // between floats doubles) and to the threshold past which cells are keyed
    // by value, each at a gap from its partners that straddles the largest one
    // that passes; every pair whose float32 squared gap passes must meet.
    std::uint64_t pairs_passing = 0;
    for (const float r :
         {1e-45f, 1e-30f, 1e-25f, 1e-21f, 1e-20f, 3e-7f, 0.1f, 0.3f, 1.0f, 7.5f, 1e10f, 1.8e19f}) {
        const float r2 = r * r;
        const subsampling::SearchCells grid(r2);
        const double w = grid.half_width();
        const double gap = subsampling::largest_gap_within(r2);
        std::vector<double> anchors;
        for (const double m : {0.0, 1.0, 2.0, 3.0, 1000.0, 1048577.0, 1099511627779.0}) {
            anchors.push_back(m * w);
        }
        for (int e = -140; e <= 127; e += 3) anchors.push_back(std::ldexp(1.0, e));
        const double far = 0x1p62 * w;
        for (const double a : {far - 2 * gap, far, far + 2 * gap}) anchors.push_back(a);
        for (const double anchor : anchors) {
            for (const double start : {anchor, anchor - gap, anchor + gap}) {
                for (const float c : floats_around(start, 12)) {
                    const float center[3] = {c, c, c};
                    const planekit::CellBox box = grid.box_of(center);
                    for (const double target : {double(c) + gap, double(c) - gap, double(c)}) {
                        for (const float u : floats_around(target, 12)) {
                            const float d = u - c;
                            if (!(d * d <= r2)) continue;
                            ++pairs_passing;
                            const float point[3] = {u, u, u};
                            EXPECT_TRUE(in_box(box, grid.cell_of(point)))
                                << "r " << r << " centre " << c << " point " << u;
                        }
                    }
                }
            }
        }
    }
    EXPECT_GT(pairs_passing, 0u);
}

TEST(SearchCells, NonFiniteRowsLieOutsideEveryBox) {
    const subsampling::SearchCells grid(1.0f);
    const float inf = std::numeric_limits<float>::infinity();
    const float origin[3] = {0.0f, 0.0f, 0.0f};
    for (const float bad : {inf, -inf, std::numeric_limits<float>::quiet_NaN()}) {
        const float row[3] = {0.0f, bad, 0.0f};
        EXPECT_FALSE(in_box(grid.box_of(origin), grid.cell_of(row)));
    }
}
