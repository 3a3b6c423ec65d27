// Guards of region growing that Python cannot reach: int32 labels that would
// wrap need more than 2^31 regions.

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorlane/grown_region.hpp"
#include "quorlane/leftovers.hpp"

using namespace quorlane;

TEST(QuorlaneLabelGuard, RegionCountsBeyondInt32AreRefused) {
    EXPECT_NO_THROW(require_int32_labels(0));
    EXPECT_NO_THROW(require_int32_labels(std::uint64_t{1} << 31));  // labels 0 .. 2^31 - 1
    try {
        require_int32_labels((std::uint64_t{1} << 31) + 1);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "more than 2147483648 regions do not fit int32 labels");
    }
}

TEST(QuorlaneLabelGuard, FreshLabelsStopBeforeWrapping) {
    // Point 0 already carries the largest int32 label; point 1, far away, is a
    // leftover group of its own and would need the label after it.
    planekit::PointCloud cloud;
    cloud.points = {{0.0f, 0.0f, 0.0f}, {100.0f, 0.0f, 0.0f}};
    const planekit::PointCloudKDTree tree = planekit::make_kdtree(cloud);
    std::vector<std::int32_t> labels = {std::numeric_limits<std::int32_t>::max(), -1};
    std::vector<GrownRegion> regions(1);
    LabelRegionBook book(labels, regions);
    LeftoverScratch scratch;
    const QuorlaneParams params;
    EXPECT_THROW(
        reassign_leftovers(cloud, tree, book, {1}, params, &labels, true, scratch),
        std::runtime_error);
    EXPECT_EQ(labels[1], -1);

    // One label lower, the fresh label is the largest int32 value itself.
    labels = {std::numeric_limits<std::int32_t>::max() - 1, -1};
    reassign_leftovers(cloud, tree, book, {1}, params, &labels, true, scratch);
    EXPECT_EQ(labels[1], std::numeric_limits<std::int32_t>::max());
}
