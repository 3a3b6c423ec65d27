// The stop query of the plane search, which no report covers: a run whose
// samples are all degenerate makes no report after the first, so only the
// query can end it.

#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "brindel/extraction.hpp"

using namespace brindel;

TEST(BrindelStopQuery, EndsARunOfDegenerateSamples) {
    PointCloud cloud;
    cloud.points.assign(50, Vec3f{1.0f, 2.0f, 3.0f});  // every sample is degenerate
    const PointCloudKDTree tree = planekit::make_kdtree(cloud);
    BrindelParams params;
    params.min_points = 3;
    params.max_iterations_per_plane = std::numeric_limits<std::uint64_t>::max();

    std::vector<std::string> reports;
    const RansacCallback callback = [&](const BrindelRuntime& r) {
        reports.push_back(r.stage);
        return true;
    };
    int queries = 0;
    const StopRequested stop = [&] { return ++queries == 3; };
    const BrindelResult result = extract_planes(cloud, tree, params, callback, stop);

    EXPECT_TRUE(result.cancelled);
    EXPECT_TRUE(result.planes.empty());
    EXPECT_EQ(queries, 3);  // asked at iterations 100, 200 and 300
    EXPECT_EQ(reports, std::vector<std::string>{"Searching plane 1..."});
}

TEST(BrindelStopQuery, NotAskedWhileSamplesGiveCandidates) {
    // A plane of 400 points: every sample gives a candidate, so reports (not
    // the query) carry the cancel; the run is the same with or without it.
    PointCloud cloud;
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j) cloud.points.push_back({i * 0.05f, j * 0.05f, 0.0f});
    const PointCloudKDTree tree = planekit::make_kdtree(cloud);
    BrindelParams params;
    params.min_points = 50;
    int queries = 0;
    const BrindelResult with_query =
        extract_planes(cloud, tree, params, RansacCallback(), [&] { return ++queries > 0; });
    const BrindelResult without = extract_planes(cloud, tree, params, RansacCallback());
    EXPECT_FALSE(with_query.cancelled);
    EXPECT_EQ(with_query.labels, without.labels);
}
