// The subsampling guards that Python cannot reach: clouds of 2^32 points or
// more, refused before any row is read.

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <vector>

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
