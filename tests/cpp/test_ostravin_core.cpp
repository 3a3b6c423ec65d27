// Region merging kernels: region geometry, the planarity score, the merge test,
// the contact count map and the merge core's progress and failure paths.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <unordered_map>

#include "common/stage_text.hpp"
#include "ostravin/contact_counts.hpp"
#include "ostravin/region_merge.hpp"

using namespace ostravin;
using planekit::PointCloud;
using planekit::Vec3f;

namespace {

/// Geometry of one region made of `points`, all labelled 5.
RegionGeometry single_region(const std::vector<Vec3f>& points) {
    PointCloud cloud;
    cloud.points = points;
    const std::vector<std::int32_t> labels(points.size(), 5);
    // The index sends label 5 to slot 0 and {5} lists the one region to measure, so every point
    // feeds that single record.
    const RegionIndexMap index{{5, 0}};
    const std::vector<RegionGeometry> g = compute_region_geometry(cloud, labels, {5}, index);
    EXPECT_EQ(g.size(), 1u);
    // at() throws if no record came back, so a missing record fails the test instead of reading
    // past the end.
    return g.at(0);
}

// Builds a record by hand rather than from points (100 points, planarity 1, valid), so each merge
// test can spoil one field and let that field alone decide.
RegionGeometry planar_record(Vec3f centroid, Vec3f normal) {
    RegionGeometry g;
    g.label = 0;
    g.point_count = 100;
    g.centroid = centroid;
    g.normal = normal;
    g.planarity = 1.0f;
    g.valid = true;
    return g;
}

}  // namespace

TEST(RegionGeometry, SinglePointIsValidButNotPlanar) {
    const RegionGeometry g = single_region({{1.0f, 2.0f, 3.0f}});
    EXPECT_EQ(g.label, 5);
    EXPECT_EQ(g.point_count, 1u);
    EXPECT_EQ(g.centroid, (Vec3f{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(g.eigenvalues, (Vec3f{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(g.planarity, 0.0f);
    EXPECT_TRUE(g.valid);
    OstravinParams p;
    p.min_region_size = 1;
    // min_region_size 1 rules out size as the cause, so the zero planarity is what fails the
    // default threshold.
    EXPECT_FALSE(is_planar_region(g, p));
    p.planarity_threshold = 0.0f;
    // A threshold of 0 admits a planarity of 0, so the planarity comparison accepts equality.
    EXPECT_TRUE(is_planar_region(g, p));
}

TEST(RegionGeometry, TwoPointsScoreOneUnlessTheyNearlyCoincide) {
    const RegionGeometry far = single_region({{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}});
    // The points sit 0.5 either side of the centroid at x = 0.5, so the variance along x, the
    // largest eigenvalue in slot 2, is (0.25 + 0.25) / 2 = 0.25.
    EXPECT_FLOAT_EQ(far.eigenvalues[2], 0.25f);
    EXPECT_NEAR(far.eigenvalues[0], 0.0f, 1e-7f);
    // Two distinct points leave the smallest eigenvalue at zero, which gives a planarity of 1.
    EXPECT_NEAR(far.planarity, 1.0f, 1e-6f);
    // D^2 / 4 = 2.5e-9 is below the 1e-8 floor of the eigenvalue sum.
    const RegionGeometry close = single_region({{0.0f, 0.0f, 0.0f}, {1e-4f, 0.0f, 0.0f}});
    EXPECT_EQ(close.planarity, 0.0f);
    // A spread under the floor zeroes the score but does not invalidate the record.
    EXPECT_TRUE(close.valid);
}

TEST(RegionGeometry, UnitSquareAndCube) {
    const RegionGeometry square = single_region(
        {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {1.0f, 1.0f, 0.0f}});
    EXPECT_EQ(square.centroid, (Vec3f{0.5f, 0.5f, 0.0f}));
    EXPECT_NEAR(std::fabs(square.normal[2]), 1.0f, 1e-6f);
    EXPECT_NEAR(square.normal[0], 0.0f, 1e-6f);
    EXPECT_NEAR(square.planarity, 1.0f, 1e-6f);

    std::vector<Vec3f> corners;
    for (int i = 0; i < 8; ++i) {
        corners.push_back({float(i & 1), float((i >> 1) & 1), float((i >> 2) & 1)});
    }
    const RegionGeometry cube = single_region(corners);
    // The eight corners give variance 0.25 on every axis and three equal eigenvalues, so the score
    // is 1 - 0.25 / 0.75 = 2/3.
    EXPECT_NEAR(cube.planarity, 2.0f / 3.0f, 1e-6f);
    const float norm = std::sqrt(cube.normal[0] * cube.normal[0] + cube.normal[1] * cube.normal[1] +
                                 cube.normal[2] * cube.normal[2]);
    EXPECT_NEAR(norm, 1.0f, 1e-6f);
    OstravinParams p;  // default threshold 0.6 calls such a blob planar
    p.min_region_size = 8;
    EXPECT_TRUE(is_planar_region(cube, p));
    p.planarity_threshold = 0.7f;
    // 2/3 is below 0.7, so the same blob fails once the threshold rises.
    EXPECT_FALSE(is_planar_region(cube, p));
}

TEST(RegionGeometry, NonFiniteRegionIsNeverValid) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const RegionGeometry g =
        single_region({{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {nan, 0.0f, 0.0f}});
    // One NaN coordinate among three points marks the whole record invalid.
    EXPECT_FALSE(g.valid);
    OstravinParams p;
    p.min_region_size = 1;
    p.planarity_threshold = 0.0f;
    // Invalid records fail even with every threshold relaxed, and they fail the merge test against
    // a partner that would otherwise pass.
    EXPECT_FALSE(is_planar_region(g, p));
    EXPECT_FALSE(passes_merge_test(100, g, planar_record({0, 0, 0}, {0, 0, 1}), p));
}

TEST(RegionGeometry, MembersFollowPointOrderAndSkipForeignLabels) {
    // Labels 2 and 9 interleaved, plus a negative label and one missing from the
    // index; each region sees only its own points.
    PointCloud cloud;
    cloud.points = {{0, 0, 0}, {10, 0, 0}, {2, 0, 0}, {99, 99, 99}, {12, 0, 0}, {50, 50, 50}};
    const std::vector<std::int32_t> labels{2, 9, 2, -1, 9, 4};
    const RegionIndexMap index{{2, 0}, {9, 1}};
    const auto g = compute_region_geometry(cloud, labels, {2, 9}, index);
    ASSERT_EQ(g.size(), 2u);
    EXPECT_EQ(g[0].label, 2);
    EXPECT_EQ(g[0].point_count, 2u);
    // Centroids come from each region's own points only: (0 + 2) / 2 = 1 for label 2 and (10 + 12)
    // / 2 = 11 for label 9. The points labelled -1 and 4 affect neither.
    EXPECT_EQ(g[0].centroid, (Vec3f{1.0f, 0.0f, 0.0f}));
    EXPECT_EQ(g[1].label, 9);
    EXPECT_EQ(g[1].point_count, 2u);
    EXPECT_EQ(g[1].centroid, (Vec3f{11.0f, 0.0f, 0.0f}));
    // Label 9's points lie 1 either side of x = 11, so its largest eigenvalue is 1.
    EXPECT_FLOAT_EQ(g[1].eigenvalues[2], 1.0f);
}

TEST(Planarity, Score) {
    EXPECT_EQ(planarity_from_eigenvalues({0.0f, 0.0f, 0.0f}), 0.0f);
    // A sum exactly at the 1e-8 floor still scores 0, so the floor is inclusive.
    EXPECT_EQ(planarity_from_eigenvalues({0.0f, 0.0f, 1e-8f}), 0.0f);
    EXPECT_FLOAT_EQ(planarity_from_eigenvalues({0.0f, 1.0f, 1.0f}), 1.0f);
    // The expected scores fit one minus the smallest eigenvalue's share of the sum: 1 - 1/4 = 0.75
    // here and 1 - 0/2 = 1 above.
    EXPECT_FLOAT_EQ(planarity_from_eigenvalues({1.0f, 1.0f, 2.0f}), 0.75f);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN eigenvalue scores 0 rather than NaN.
    EXPECT_EQ(planarity_from_eigenvalues({nan, 1.0f, 1.0f}), 0.0f);
    EXPECT_EQ(planarity_from_eigenvalues({2.0f, -1.0f, 0.5f}), 0.0f);  // negative ratio
}

TEST(MergeTest, Conditions) {
    OstravinParams p;
    const RegionGeometry a = planar_record({0, 0, 0}, {0, 0, 1});
    // The centroid is 0.01 off a's plane, inside the default 0.03 distance bound.
    const RegionGeometry flipped = planar_record({1, 0, 0.01f}, {0, 0, -1});
    EXPECT_TRUE(passes_merge_test(5, a, flipped, p));   // opposite normals are parallel
    EXPECT_FALSE(passes_merge_test(4, a, flipped, p));  // too few contacts

    RegionGeometry small = flipped;
    // 19 points is one under the default min_region_size of 20.
    small.point_count = 19;
    EXPECT_FALSE(passes_merge_test(5, a, small, p));
    RegionGeometry invalid = flipped;
    invalid.valid = false;
    EXPECT_FALSE(passes_merge_test(5, a, invalid, p));
    RegionGeometry rough = flipped;
    // Just under the default planarity threshold of 0.6.
    rough.planarity = 0.59f;
    EXPECT_FALSE(passes_merge_test(5, a, rough, p));
    p.planarity_threshold = std::numeric_limits<float>::quiet_NaN();
    // A NaN planarity threshold rejects nothing, unlike a NaN plane distance threshold.
    EXPECT_TRUE(passes_merge_test(5, a, rough, p));
}

TEST(MergeTest, AngleAndPlaneDistance) {
    OstravinParams p;
    const RegionGeometry a = planar_record({0, 0, 0}, {0, 0, 1});
    const float deg = 3.1415927f / 180.0f;
    // Tilted by 9 and 11 degrees about x, centroids in each other's planes.
    const RegionGeometry tilt9 =
        planar_record({1, 0, 0}, {0, std::sin(9 * deg), std::cos(9 * deg)});
    const RegionGeometry tilt11 =
        planar_record({1, 0, 0}, {0, std::sin(11 * deg), std::cos(11 * deg)});
    // The default normal angle bound of 10 degrees lies between the two tilts.
    EXPECT_TRUE(passes_merge_test(5, a, tilt9, p));
    EXPECT_FALSE(passes_merge_test(5, a, tilt11, p));
    p.normal_angle_deg = std::numeric_limits<float>::quiet_NaN();
    // A NaN angle bound likewise stops rejecting on angle.
    EXPECT_TRUE(passes_merge_test(5, a, tilt11, p));

    // The larger of the two centroid-to-plane distances decides: b's centroid lies
    // in a's plane, but a's centroid is 0.05 from b's (tilted) plane.
    p = OstravinParams{};
    const RegionGeometry b = planar_record({0, 1, 0}, {0, std::sin(3 * deg), std::cos(3 * deg)});
    // a's centroid minus b's is (0, -1, 0), so its distance to b's plane is |-1 * b.normal[1]| =
    // sin 3 degrees, about 0.052.
    const float to_b = std::fabs(-1.0f * b.normal[1]);
    ASSERT_GT(to_b, 0.03f);
    EXPECT_FALSE(passes_merge_test(5, a, b, p));
    // Swapping the arguments gives the same answer, since the larger of the two distances is used
    // either way.
    EXPECT_FALSE(passes_merge_test(5, b, a, p));
    p.plane_distance_threshold = to_b;
    // A threshold equal to the distance passes, so the distance bound is inclusive.
    EXPECT_TRUE(passes_merge_test(5, a, b, p));
    p.plane_distance_threshold = std::numeric_limits<float>::quiet_NaN();
    // A NaN distance bound rejects, the opposite of the NaN angle and planarity bounds.
    EXPECT_FALSE(passes_merge_test(5, a, b, p));
}

TEST(ContactCounts, MatchesAStandardMapThroughGrowth) {
    ContactCountMap map;
    std::unordered_map<std::uint64_t, std::int32_t> reference;
    std::mt19937 gen(3);
    std::uniform_int_distribution<std::int32_t> label(0, 3000);
    // 200,000 draws over 3001 labels give many distinct keys and many repeats, and every count is
    // checked against std::unordered_map.
    for (int i = 0; i < 200000; ++i) {
        std::int32_t a = label(gen), b = label(gen);
        // Self pairs are skipped and each pair is ordered by min and max, so (a, b) and (b, a)
        // share one key with lower below higher.
        if (a == b) continue;
        const std::uint64_t key = pack_label_pair(std::min(a, b), std::max(a, b));
        // count() hands back the key's counter, created on first use, and the increment updates it
        // in place.
        ++map.count(key);
        ++reference[key];
    }
    ASSERT_EQ(map.size(), reference.size());
    std::size_t visited = 0;
    map.for_each([&](std::uint64_t key, std::int32_t count) {
        ++visited;
        EXPECT_EQ(count, reference.at(key));
    });
    // for_each must visit each key exactly once.
    EXPECT_EQ(visited, reference.size());
    const std::int32_t big = std::numeric_limits<std::int32_t>::max();
    // The two largest int32 labels must round-trip through pair_lower and pair_higher without
    // losing bits.
    const std::uint64_t key = pack_label_pair(big - 1, big);
    EXPECT_EQ(pair_lower(key), big - 1);
    EXPECT_EQ(pair_higher(key), big);
    EXPECT_EQ(pair_lower(pack_label_pair(0, 7)), 0);
}

TEST(ContactCounts, AddingStopsAtTheInt32Maximum) {
    std::int32_t count = std::numeric_limits<std::int32_t>::max() - 1;
    // add_contact saturates: one step from the maximum reaches it, and the next step leaves it
    // there instead of overflowing.
    add_contact(count);
    EXPECT_EQ(count, std::numeric_limits<std::int32_t>::max());
    add_contact(count);
    EXPECT_EQ(count, std::numeric_limits<std::int32_t>::max());
}

TEST(MergeRegions, LengthMismatchFails) {
    PointCloud cloud;
    cloud.points = {{0, 0, 0}, {1, 0, 0}};
    try {
        // One label for two points must throw before any merging.
        merge_regions(cloud, {0}, OstravinParams{}, nullptr);
        // Reached only if no exception was thrown.
        FAIL() << "accepted a short label vector";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "labels length does not match point count");
    }
}

TEST(MergeRegions, ResetsProgressAndEndsDone) {
    PointCloud cloud;
    cloud.points = {{0, 0, 0}, {0.01f, 0, 0}, {5, 5, 5}};
    OstravinProgressState progress;
    // A stale total of 11 and a pending cancel request; merge_regions discards both when it resets
    // the state.
    reset(progress, 11);
    planekit::progress::request_cancel(progress);
    const OstravinResult r = merge_regions(cloud, {4, 8, -9}, OstravinParams{}, &progress);
    EXPECT_FALSE(r.cancelled);
    // Labels 4 and 8 are renumbered 0 and 1, and the negative label comes back as -1.
    EXPECT_EQ(r.labels, (std::vector<std::int32_t>{0, 1, -1}));
    // The two labelled points lie 0.01 apart, inside the default 0.05 neighbour radius, so they
    // form one pair.
    EXPECT_EQ(r.num_adjacency_pairs, 1);
    // The pair fails both the 20-point size minimum and the 5-contact minimum, so it is no
    // candidate.
    EXPECT_EQ(r.num_merge_candidates, 0);
    EXPECT_GE(r.elapsed_seconds, 0.0);
    // The run ends with done equal to total, 4 here.
    EXPECT_EQ(planekit::progress::done(progress), 4);
    EXPECT_EQ(planekit::progress::total(progress), 4);
    EXPECT_FALSE(planekit::progress::cancelled(progress));
    EXPECT_EQ(planekit::copy_stage(progress), "Done");
}

TEST(Progress, SetStageAndReset) {
    OstravinProgressState s;
    EXPECT_EQ(planekit::copy_stage(s), "Idle");
    // set_stage writes the stage text and the done count but leaves total at 0.
    set_stage(s, "Writing merged labels...", 3);
    EXPECT_EQ(planekit::progress::done(s), 3);
    EXPECT_EQ(planekit::progress::total(s), 0);
    EXPECT_EQ(planekit::copy_stage(s), "Writing merged labels...");
    reset(s, -2);
    EXPECT_EQ(planekit::progress::done(s), 0);
    // reset stores a negative total as given and returns the stage to Idle.
    EXPECT_EQ(planekit::progress::total(s), -2);
    EXPECT_EQ(planekit::copy_stage(s), "Idle");
}
