// Plane RANSAC kernels that Python cannot reach one by one: the progress
// callback, clamps, the iteration budget, the candidate plane, normals, refit,
// the component cut and the report sequence of the extraction.

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <deque>
#include <limits>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "brindel/extraction.hpp"
#include "common/stage_text.hpp"

using namespace brindel;
namespace pk = planekit::progress;

namespace {

// Only the points are set. The normals stay empty unless a test assigns them.
PointCloud cloud_of(std::vector<Vec3f> pts) {
    PointCloud c;
    c.points = std::move(pts);
    return c;
}

/// n x n grid of spacing `step` on z = 0.
std::vector<Vec3f> grid(int n, float step) {
    // Point (i, j) lands at index i * n + j. For example, grid(12, 0.1f) gives 144 points covering
    // [0, 1.1] x [0, 1.1].
    std::vector<Vec3f> pts;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) pts.push_back({i * step, j * step, 0.0f});
    return pts;
}

struct Recorder {
    std::vector<BrindelRuntime> reports;
    std::string stop_at_prefix;  // answer false to the first stage starting with this
    bool operator()(const BrindelRuntime& r) {
        reports.push_back(r);
        // rfind(prefix, 0) == 0 means the stage starts with the prefix. Every matching stage is
        // refused, not only the first, and an empty prefix refuses nothing.
        return stop_at_prefix.empty() || r.stage.rfind(stop_at_prefix, 0) != 0;
    }
};

}  // namespace

TEST(BrindelProgress, NewRecordResetAndSnapshots) {
    ProgressState s;
    EXPECT_EQ(planekit::copy_stage(s), "Idle");
    EXPECT_EQ(active_points_remaining(s), 0);
    // The cancel is requested before reset, so the check after reset shows that reset clears a
    // pending cancel along with setting the point count.
    pk::request_cancel(s);
    reset(s, 10);
    EXPECT_FALSE(pk::cancelled(s));
    EXPECT_EQ(active_points_remaining(s), 10);

    BrindelRuntime snap;
    snap.stage = "Searching plane 2...";
    snap.planes_found = 1;
    snap.active_points_remaining = 3;
    snap.current_best_support = 2;
    snap.done = 7;
    // With no cancel pending the snapshot is accepted, and its done, stage, plane count and best
    // support are all mirrored into the state.
    EXPECT_TRUE(record_ransac_runtime(&s, snap));
    EXPECT_EQ(pk::done(s), 7);
    EXPECT_EQ(planekit::copy_stage(s), "Searching plane 2...");
    EXPECT_EQ(planes_found(s), 1);
    EXPECT_EQ(current_best_support(s), 2);

    // A finished snapshot reports every point done, whatever it counted.
    snap.finished = true;
    snap.stage = "Done";
    EXPECT_TRUE(record_ransac_runtime(&s, snap));
    // 10 is the count given to reset, not the snapshot's own done of 7.
    EXPECT_EQ(pk::done(s), 10);

    // With a cancel pending the snapshot is still published, then refused.
    pk::request_cancel(s);
    snap.finished = false;
    snap.stage = "planes=4 | remaining=0";
    snap.done = 8;
    EXPECT_FALSE(record_ransac_runtime(&s, snap));
    EXPECT_EQ(planekit::copy_stage(s), "planes=4 | remaining=0");
    EXPECT_EQ(pk::done(s), 8);

    // Without a record every snapshot is answered "go on".
    EXPECT_TRUE(record_ransac_runtime(nullptr, snap));
    ProgressState* none = nullptr;
    EXPECT_TRUE(RansacProgressRecorder(none)(snap));
}

TEST(BrindelParams, Clamps) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    BrindelParams p;
    p.epsilon = 0.0f;
    p.min_points = 0;
    p.normal_threshold_deg = 95.0f;
    p.cluster_epsilon = -7.0f;
    p.probability = 0.0f;
    p.max_iterations_per_plane = 10;
    // Traced through the expectations: a zero epsilon and probability rise to 1e-6, min_points to
    // 3, iterations to 100, and 95 degrees falls to 89.9. A negative cluster_epsilon is left as it
    // is.
    clamp_params(p);
    EXPECT_EQ(p.epsilon, 1e-6f);
    EXPECT_EQ(p.min_points, 3u);
    EXPECT_EQ(p.normal_threshold_deg, 89.9f);
    EXPECT_EQ(p.cluster_epsilon, -7.0f);
    EXPECT_EQ(p.probability, 1e-6f);
    EXPECT_EQ(p.max_iterations_per_plane, 100u);

    // A NaN epsilon is replaced by 1e-6, while a NaN threshold or probability passes through
    // unchanged (checked below).
    p.epsilon = nan;
    p.normal_threshold_deg = -5.0f;
    p.probability = 1.0f;
    clamp_params(p);
    EXPECT_EQ(p.epsilon, 1e-6f);
    EXPECT_EQ(p.normal_threshold_deg, 0.0f);
    EXPECT_EQ(p.probability, 0.999999f);

    p.normal_threshold_deg = nan;
    p.probability = nan;
    clamp_params(p);
    EXPECT_TRUE(std::isnan(p.normal_threshold_deg));
    EXPECT_TRUE(std::isnan(p.probability));
}

TEST(IterationBudget, HandWorkedValues) {
    const std::uint64_t cap = 5000;
    // w = 1/2: log(0.01) / log(1 - 1/8) = 34.49 -> 35.
    EXPECT_EQ(iteration_budget(500, 1000, 0.01f, cap), 35u);
    // w = 1/10: log(0.01) / log(1 - 0.001) = 4602.9 -> 4603.
    EXPECT_EQ(iteration_budget(100, 1000, 0.01f, cap), 4603u);
    // The same case as 4603 above, now capped by the last argument at 1000.
    EXPECT_EQ(iteration_budget(100, 1000, 0.01f, 1000), 1000u);
    // With w = 1, log(1 - w^3) is log 0 = -inf, so the quotient is 0 and the budget still rounds
    // up to one draw.
    EXPECT_EQ(iteration_budget(1000, 1000, 0.01f, cap), 1u);  // w^3 = 1
    EXPECT_EQ(iteration_budget(2, 1000, 0.01f, cap), cap);    // fewer than 3 inliers
    EXPECT_EQ(iteration_budget(5, 2, 0.01f, cap), cap);       // more inliers than points
    // Tiny w: w^3 underflows the log1p resolution; the raw budget saturates.
    EXPECT_EQ(iteration_budget(3, 1000000000000ull, 0.01f, cap), cap);
    // With an all-ones cap the saturated raw budget comes back unchanged.
    EXPECT_EQ(iteration_budget(3, 1000000000000ull, 0.01f, ~0ull), ~0ull);
    // A probability near 1 asks for less than one draw.
    EXPECT_EQ(iteration_budget(990, 1000, 0.999999f, cap), 1u);
    // A NaN probability gives a budget of 1, not the cap.
    EXPECT_EQ(iteration_budget(500, 1000, std::numeric_limits<float>::quiet_NaN(), cap), 1u);
}

TEST(CandidatePlane, CrossProductCentroidAndRejections) {
    PointCloud c = cloud_of({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {2, 0, 1}, {3, 0, 1}});
    BrindelPlane cand;
    cand.indices = {9};
    // Normal (1,0,0) x (0,1,0) = (0,0,1). The centroid is the mean of the three points, and d =
    // -normal . centroid = -1. The indices left over from before are cleared.
    ASSERT_TRUE(plane_from_three_points(c, 0, 1, 2, 0.9f, cand));
    EXPECT_EQ(cand.normal, (Vec3f{0, 0, 1}));
    EXPECT_EQ(cand.centroid, (Vec3f{1.0f / 3.0f, 1.0f / 3.0f, 1.0f}));
    EXPECT_EQ(cand.d, -1.0f);
    EXPECT_TRUE(cand.indices.empty());
    ASSERT_TRUE(plane_from_three_points(c, 0, 2, 1, 0.9f, cand));  // order flips the sign
    EXPECT_EQ(cand.normal, (Vec3f{0, 0, -1}));
    EXPECT_EQ(cand.d, 1.0f);
    // Points 0, 1 and 3 all lie on the x axis, so their cross product is zero and no plane is
    // formed.
    EXPECT_FALSE(plane_from_three_points(c, 0, 1, 3, 0.9f, cand));  // collinear

    // Sample normals 30 degrees off the plane normal fail a 25 degree test,
    // 20 degrees pass it; the sign of a normal does not matter.
    const float cos25 = std::cos(25.0f * 0.017453292f);
    const float r30 = 30.0f * 0.017453292f, r20 = 20.0f * 0.017453292f;
    c.normals.assign(5, Vec3f{0, 0, -1});
    c.normals[1] = {std::sin(r30), 0, std::cos(r30)};
    EXPECT_FALSE(plane_from_three_points(c, 0, 1, 2, cos25, cand));
    c.normals[1] = {std::sin(r20), 0, -std::cos(r20)};
    EXPECT_TRUE(plane_from_three_points(c, 0, 1, 2, cos25, cand));
}

TEST(BrindelNormals, NeighbourhoodRules) {
    // 0: alone. 1-3: a triangle in z = 5 (each has two others within reach).
    // 4-6: coincident. 7-9: collinear along x. Radius value 0.03: neighbours
    // closer than ~0.173.
    PointCloud c = cloud_of({{-9, -9, -9},
                             {5, 5, 5}, {5.1f, 5, 5}, {5, 5.1f, 5},
                             {1, 1, 1}, {1, 1, 1}, {1, 1, 1},
                             {-3, 0, 0}, {-2.9f, 0, 0}, {-2.8f, 0, 0}});
    auto tree = planekit::make_kdtree(c);
    std::vector<Vec3f> normals;
    // The radius argument is a squared distance: 0.03 reaches about 0.173. The query point counts
    // among its own neighbours, and fewer than three points give the default (0,0,1).
    estimate_normals(c, normals, tree, 0.03f);
    ASSERT_EQ(normals.size(), c.points.size());
    EXPECT_EQ(normals[0], (Vec3f{0, 0, 1}));
    // Each triangle corner sees the other two at 0.1 and 0.141, making three points in z = 5, so
    // the normal is along z.
    EXPECT_NEAR(std::fabs(normals[1][2]), 1.0f, 1e-6f);
    EXPECT_EQ(normals[4], (Vec3f{1, 0, 0}));  // zero scatter: solver's first column
    const Vec3f& line = normals[8];
    EXPECT_NEAR(std::hypot(line[0], line[1], line[2]), 1.0f, 1e-6f);
    // The middle point sees both ends 0.1 away, so its normal is a unit vector perpendicular to x.
    EXPECT_NEAR(line[0], 0.0f, 1e-6f);
    // The end points of the line see only one other point (0.2 apart is out).
    EXPECT_EQ(normals[7], (Vec3f{0, 0, 1}));

    // One or two points in all: every normal is the default.
    PointCloud pair = cloud_of({{0, 0, 0}, {0.01f, 0, 0}});
    auto pair_tree = planekit::make_kdtree(pair);
    estimate_normals(pair, pair.normals, pair_tree, 1.0f);
    // Two points never reach three neighbours, whatever the radius.
    EXPECT_EQ(pair.normals, (std::vector<Vec3f>{{0, 0, 1}, {0, 0, 1}}));
}

TEST(BrindelNormals, SquaredDistanceEqualToRadiusIsOutside) {
    // Offsets 0.5 in x and y: squared distances 0.25 from point 0.
    PointCloud c = cloud_of({{0, 0, 0}, {0.5f, 0, 0}, {0, 0.5f, 0}});
    auto tree = planekit::make_kdtree(c);
    std::vector<Vec3f> normals;
    // Squared distance 0.25 equal to the bound is excluded, so point 0 has only itself and gets
    // the default. The next float up admits both points and gives a normal along z.
    estimate_normals(c, normals, tree, 0.25f);
    EXPECT_EQ(normals[0], (Vec3f{0, 0, 1}));
    estimate_normals(c, normals, tree, std::nextafter(0.25f, 1.0f));
    EXPECT_NEAR(std::fabs(normals[0][2]), 1.0f, 1e-6f);
}

TEST(BrindelNormals, MatchTheTreeSearchAndEigenProductBitForBit) {
    // Reference: the tree's own radius search and Eigen's coefficient-wise
    // product of the 3 x k difference matrix, then the same solve.
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> coord(0.0f, 1.0f);
    std::vector<Vec3f> pts(4000);
    for (Vec3f& p : pts) {
        const float x = coord(gen), y = coord(gen);
        p = {x, y, 0.02f * coord(gen) + 0.3f * x * y};
    }
    PointCloud c = cloud_of(pts);
    auto tree = planekit::make_kdtree(c);
    std::vector<Vec3f> normals;
    estimate_normals(c, normals, tree, 0.004f);
    planekit::NeighborList found;
    std::size_t computed = 0;
    for (std::size_t i = 0; i < pts.size(); ++i) {
        planekit::radius_search(tree, pts[i].data(), 0.004f, 0.0f, false, found);
        Vec3f expected{0, 0, 1};
        if (found.size() >= 3) {
            Eigen::Matrix<float, 3, Eigen::Dynamic> d(3, static_cast<Eigen::Index>(found.size()));
            for (std::size_t k = 0; k < found.size(); ++k)
                for (int a = 0; a < 3; ++a) d(a, k) = pts[found[k].first][a] - pts[i][a];
            Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver;
            // The scatter is built from differences to the query point, not to the centroid, using
            // lazyProduct. The eigenvalues come in ascending order, so column 0 is the eigenvector
            // of the smallest one.
            solver.compute(d.lazyProduct(d.transpose()), Eigen::ComputeEigenvectors);
            ASSERT_EQ(solver.info(), Eigen::Success);
            const Eigen::Vector3f v = solver.eigenvectors().col(0);
            // The length is summed z, y, x in this order because bit-for-bit equality requires the
            // same float rounding sequence.
            const float len = std::sqrt((v.z() * v.z() + v.y() * v.y()) + v.x() * v.x());
            expected = {v.x() / len, v.y() / len, v.z() / len};
            ++computed;
        }
        ASSERT_EQ(normals[i], expected) << i;
    }
    // Squared radius 0.004 reaches about 0.063. This check guards against a pass where nearly
    // every normal is only the default.
    EXPECT_GT(computed, pts.size() / 2);
}

TEST(RefitPlane, FailuresLeaveRecordAndSuccessFillsIt) {
    PointCloud c = cloud_of({{0, 0, 1}, {1, 0, 1}, {2, 0, 1}, {0, 2, 1}, {3, 1, 1}});
    BrindelPlane plane;
    plane.d = 42.0f;
    // Two points cannot define a plane. The call fails and leaves d at 42 and the normal at its
    // default.
    EXPECT_FALSE(refit_plane(c, {0, 1}, plane));
    EXPECT_EQ(plane.d, 42.0f);
    EXPECT_EQ(plane.normal, (Vec3f{0, 0, 1}));

    // A refit accepts three collinear points: the normal is only forced perpendicular to the line,
    // and the indices are stored in the order given.
    ASSERT_TRUE(refit_plane(c, {2, 0, 1}, plane));  // collinear along x
    EXPECT_NEAR(std::hypot(plane.normal[0], plane.normal[1], plane.normal[2]), 1.0f, 1e-6f);
    EXPECT_NEAR(plane.normal[0], 0.0f, 1e-6f);
    EXPECT_EQ(plane.indices, (std::vector<std::uint64_t>{2, 0, 1}));

    ASSERT_TRUE(refit_plane(c, {4, 3, 0, 2}, plane));
    EXPECT_NEAR(std::fabs(plane.normal[2]), 1.0f, 1e-6f);
    EXPECT_NEAR(plane.d, -plane.normal[2], 1e-6f);
    // Indices 4, 3, 0, 2 are (3,1,1), (0,2,1), (0,0,1) and (2,0,1). Their x values sum to 5 and
    // their y values to 3, which gives (5/4, 3/4, 1).
    EXPECT_EQ(plane.centroid, (Vec3f{5.0f / 4.0f, 3.0f / 4.0f, 1.0f}));
    EXPECT_EQ(plane.indices, (std::vector<std::uint64_t>{4, 3, 0, 2}));
}

TEST(KDTreeMirror, SameNeighboursInSameOrderAsTheTree) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> coord(-2.0f, 2.0f);
    std::vector<Vec3f> pts(5000);
    for (Vec3f& p : pts) p = {coord(gen), coord(gen), coord(gen) * 0.1f};
    pts[7] = pts[8];  // duplicates and a point on a split value are fine too
    PointCloud c = cloud_of(pts);
    auto tree = planekit::make_kdtree(c);
    const KDTreeMirror mirror(c, tree);
    planekit::NeighborList expected;
    std::vector<std::uint32_t> got;
    // Both filter callbacks answer false for any argument. The mirror reports positions, which
    // point_at turns back into point indices for the comparison.
    auto none = [](auto) { return false; };
    for (float radius : {1e-4f, 0.01f, 0.2f, 5.0f}) {
        for (std::size_t q = 0; q < pts.size(); q += 7) {
            // The query is offset from a cloud point, so the search is tried at a place that is
            // not itself a point.
            const float query[3] = {pts[q][0] + 0.01f, pts[q][1], pts[q][2] - 0.02f};
            planekit::radius_search(tree, query, radius, 0.0f, false, expected);
            got.clear();
            mirror.radius_search(query, radius, none, none,
                                 [&](std::size_t pos) { got.push_back(mirror.point_at(pos)); });
            ASSERT_EQ(got.size(), expected.size()) << radius << " " << q;
            for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], expected[i].first);
        }
    }
    // A query outside the root box starts from its distance to the box.
    const float far[3] = {3.0f, 3.0f, 1.0f};
    planekit::radius_search(tree, far, 4.0f, 0.0f, false, expected);
    got.clear();
    mirror.radius_search(far, 4.0f, none, none,
                         [&](std::size_t pos) { got.push_back(mirror.point_at(pos)); });
    ASSERT_EQ(got.size(), expected.size());
    EXPECT_FALSE(got.empty());
}

namespace {

/// The component search written straight from its definition, with hash sets
/// and an explicit neighbour list.
std::vector<std::uint64_t> reference_component(const PointCloud& cloud,
                                               const PointCloudKDTree& tree,
                                               const std::vector<std::uint64_t>& inliers,
                                               float radius) {
    // The search starts from each unvisited inlier in input order. It floods outward through the
    // tree's radius search but follows only neighbours that are inliers themselves.
    std::unordered_set<std::uint64_t> members(inliers.begin(), inliers.end()), visited;
    std::vector<std::uint64_t> best;
    planekit::NeighborList found;
    for (std::uint64_t s : inliers) {
        if (visited.count(s)) continue;
        std::vector<std::uint64_t> comp;
        std::deque<std::uint64_t> queue{s};
        visited.insert(s);
        while (!queue.empty()) {
            const std::uint64_t a = queue.front();
            queue.pop_front();
            comp.push_back(a);
            planekit::radius_search(tree, cloud.points[a].data(), radius, 0.0f, false, found);
            for (const auto& nb : found) {
                if (members.count(nb.first) && !visited.count(nb.first)) {
                    visited.insert(nb.first);
                    queue.push_back(nb.first);
                }
            }
        }
        // A strictly larger size is required to replace the best, so on a tie the component whose
        // seed comes first in the inliers wins.
        if (comp.size() > best.size()) best = comp;
    }
    return best;
}

}  // namespace

TEST(LargestComponent, MatchesDefinitionOnRandomSubsets) {
    std::mt19937 gen(3);
    std::uniform_real_distribution<float> coord(0.0f, 4.0f);
    std::vector<Vec3f> pts(3000);
    for (Vec3f& p : pts) p = {coord(gen), coord(gen), coord(gen) * 0.05f};
    PointCloud c = cloud_of(pts);
    auto tree = planekit::make_kdtree(c);
    InlierReachIndex index(c, tree);
    for (float radius : {0.004f, 0.01f, 0.03f}) {
        std::vector<std::uint64_t> inliers;
        for (std::uint64_t i = 0; i < pts.size(); ++i)
            if (gen() % 3 != 0) inliers.push_back(i);
        const auto got = largest_inlier_component(c, index, inliers, radius);
        EXPECT_EQ(got, reference_component(c, tree, inliers, radius)) << radius;
        EXPECT_GT(got.size(), 1u);
    }
    // With no inliers the result is an empty list.
    EXPECT_TRUE(largest_inlier_component(c, index, {}, 0.01f).empty());
}

TEST(LargestComponent, TieKeepsComponentOfLowerFirstPoint) {
    // Two pairs far apart; the non-inlier 2 would bridge nothing anyway.
    PointCloud c = cloud_of({{5, 0, 0}, {0, 0, 0}, {9, 9, 9}, {0.1f, 0, 0}, {5.1f, 0, 0}});
    auto tree = planekit::make_kdtree(c);
    InlierReachIndex index(c, tree);
    // Pairs {0, 4} and {1, 3} each lie 0.1 apart (squared 0.01 < 0.03). Both have size 2, and 0
    // comes first among the inliers. The members are listed in the order they were reached from
    // that seed.
    EXPECT_EQ(largest_inlier_component(c, index, {0, 1, 3, 4}, 0.03f),
              (std::vector<std::uint64_t>{0, 4}));
}

TEST(ExtractPlanes, TooFewPointsReportsStartAndDone) {
    PointCloud c = cloud_of(grid(3, 0.1f));
    auto tree = planekit::make_kdtree(c);
    BrindelParams p;  // min_points 100 > 9 points
    Recorder rec;
    const BrindelResult r = extract_planes(c, tree, p, std::ref(rec));
    // With nothing to search only two reports are sent, and the Done report still counts all 9
    // points as remaining.
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports[0].stage, "Searching plane 1...");
    EXPECT_FALSE(rec.reports[0].finished);
    EXPECT_EQ(rec.reports[1].stage, "Done");
    EXPECT_TRUE(rec.reports[1].finished);
    EXPECT_EQ(rec.reports[1].active_points_remaining, 9u);
    EXPECT_EQ(r.labels, std::vector<std::int32_t>(9, -1));
    EXPECT_TRUE(r.planes.empty());
    EXPECT_FALSE(r.cancelled);
    // An empty callback is never asked; the run is the same.
    EXPECT_EQ(extract_planes(c, tree, p, RansacCallback()).labels, r.labels);
}

TEST(ExtractPlanes, InlierBoundsAreInclusive) {
    // Grid on z = 0 with normals (0, 0, 1); threshold 0 makes cos_thr exactly 1.
    std::vector<Vec3f> pts = grid(12, 0.1f);
    const float eps = 0.03f;
    pts.push_back({0.55f, 0.55f, eps});                         // 144: at eps, inlier
    pts.push_back({0.45f, 0.55f, std::nextafter(eps, 1.0f)});  // 145: beyond eps
    pts.push_back({0.55f, 0.45f, 0.0f});                        // 146: normal not quite aligned
    PointCloud c = cloud_of(pts);
    c.normals.assign(pts.size(), Vec3f{0, 0, 1});
    // The z component 0.99999 falls short of the exact cos threshold 1, so this point fails the
    // normal test although it lies in the plane.
    c.normals[146] = {std::sqrt(1.0f - 0.99999f * 0.99999f), 0.0f, 0.99999f};
    auto tree = planekit::make_kdtree(c);
    BrindelParams p;
    p.epsilon = eps;
    p.min_points = 50;
    p.normal_threshold_deg = 0.0f;
    p.cluster_epsilon = 0.05f;
    const BrindelResult r = extract_planes(c, tree, p, RansacCallback());
    ASSERT_EQ(r.planes.size(), 1u);
    for (std::size_t i = 0; i < 144; ++i) ASSERT_EQ(r.labels[i], 0) << i;
    EXPECT_EQ(r.labels[144], 0);
    EXPECT_EQ(r.labels[145], -1);
    EXPECT_EQ(r.labels[146], -1);
    // The 144 grid points plus point 144 at exactly eps.
    EXPECT_EQ(r.planes[0].indices.size(), 145u);
}

TEST(ExtractPlanes, StopAfterAcceptedPlaneKeepsIt) {
    std::vector<Vec3f> pts = grid(12, 0.1f);
    // A 10 x 10 grid with y and z swapped and shifted by 10 in x: a vertical plane in y = 0, far
    // from the first one, bringing the total to 244 points.
    for (const Vec3f& q : grid(10, 0.1f)) pts.push_back({q[0] + 10.0f, q[2], q[1]});
    PointCloud c = cloud_of(pts);
    auto tree = planekit::make_kdtree(c);
    BrindelParams p;
    p.min_points = 50;
    p.cluster_epsilon = 0.05f;
    Recorder full;
    const BrindelResult all = extract_planes(c, tree, p, std::ref(full));
    ASSERT_EQ(all.planes.size(), 2u);
    EXPECT_EQ(full.reports.back().stage, "Done");
    EXPECT_EQ(full.reports.back().done, 244u);

    Recorder stopping;
    stopping.stop_at_prefix = "planes=";
    // The first "planes=" report follows the first accepted plane. Refusing it ends the run, but
    // that plane and its 144 labels are still kept, with 100 points left over.
    const BrindelResult cut = extract_planes(c, tree, p, std::ref(stopping));
    EXPECT_TRUE(cut.cancelled);
    ASSERT_EQ(cut.planes.size(), 1u);
    EXPECT_EQ(stopping.reports.back().stage, "planes=1 | remaining=100");
    EXPECT_EQ(stopping.reports.back().done, 144u);
    EXPECT_EQ(cut.planes[0].indices, all.planes[0].indices);
    for (std::size_t i = 0; i < pts.size(); ++i)
        ASSERT_EQ(cut.labels[i], i < 144 ? 0 : -1) << i;
}

TEST(ExtractPlanes, IdenticalPointsGiveNoPlane) {
    // Every sample of three identical points has a zero cross product, so no candidate ever forms
    // and no plane is found.
    PointCloud c = cloud_of(std::vector<Vec3f>(20, Vec3f{1, 2, 3}));
    auto tree = planekit::make_kdtree(c);
    BrindelParams p;
    p.min_points = 3;
    p.max_iterations_per_plane = 100;
    Recorder rec;
    const BrindelResult r = extract_planes(c, tree, p, std::ref(rec));
    EXPECT_TRUE(r.planes.empty());
    // Degenerate samples send no reports: only the start and the end.
    ASSERT_EQ(rec.reports.size(), 2u);
    EXPECT_EQ(rec.reports[1].stage, "Done");
}
