// Shared kernels: bounded draw, union-find, KD-tree radius semantics, normals
// and plane refit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "common/bounded_draw.hpp"
#include "common/point_cloud.hpp"
#include "common/union_find.hpp"

using namespace planekit;

namespace {

// Reference for the 32-bit path, written from the definition with 64-bit
// arithmetic only: x * s, reject while the low word is below 2^32 mod s.
std::uint64_t reference_draw32(std::mt19937& gen, std::uint64_t s) {
    // t is the rejection threshold 2^32 mod s. For s = 3, 2^32 = 3 * 1431655765 + 1, so t = 1 and
    // only a product whose low word is 0 is redrawn. For s = 1 or s = 2^32, t = 0 and nothing is
    // ever rejected.
    const std::uint64_t t = (std::uint64_t{1} << 32) % s;
    while (true) {
        // gen() yields 32 bits and s is at most 2^32 here, so the product fits in 64 bits: (2^32 -
        // 1) * 2^32 < 2^64.
        const std::uint64_t m = static_cast<std::uint64_t>(gen()) * s;
        // The high word is floor(x * s / 2^32), which always lies in [0, s).
        if ((m & 0xFFFFFFFFull) >= t) return m >> 32;
    }
}

}  // namespace

// Each n gets two generators with the same seed, so any extra or missing output on a rejection
// would desynchronise them. The list covers n = 1, where only 0 can come out, values near 2^31 and
// 2^32 - 1, and 2^32 itself, which this test holds to the 32-bit path.
TEST(BoundedDraw, MatchesReferenceAndStaysInRange) {
    for (std::uint64_t n : {1ull, 2ull, 3ull, 7ull, 1000ull, 0x80000001ull, 0xFFFFFFFFull,
                            0x100000000ull}) {
        std::mt19937 a(12345), b(12345);
        for (int i = 0; i < 2000; ++i) {
            const std::uint64_t got = bounded_draw(a, n);
            ASSERT_LT(got, n);
            ASSERT_EQ(got, reference_draw32(b, n)) << "n=" << n << " i=" << i;
        }
    }
}

// An n just above 2^40 is past 2^32, so each draw builds a 64-bit x from two outputs and keeps the
// top 64 bits of the 128-bit product x * n.
TEST(BoundedDraw, SixtyFourBitPathUsesTwoOutputsHighFirst) {
    const std::uint64_t n = (std::uint64_t{1} << 40) + 12345;
    std::mt19937 a(7), b(7);
    for (int i = 0; i < 1000; ++i) {
        const std::uint64_t got = bounded_draw(a, n);
        ASSERT_LT(got, n);
        // Rejection is astronomically rare here, so two outputs per draw.
        const std::uint64_t x = (static_cast<std::uint64_t>(b()) << 32) | b();
        const unsigned __int128 m = static_cast<unsigned __int128>(x) * n;
        // m >> 64 is floor(x * n / 2^64), which is below n because x < 2^64.
        ASSERT_EQ(got, static_cast<std::uint64_t>(m >> 64));
    }
}

TEST(BoundedDraw, KnownSequenceForSeedZero) {
    // MT19937 seeded with 0 outputs 2357136044, 2546248239, 3071714933 first;
    // floor(x * 10 / 2^32) gives 5, 5, 7.
    std::mt19937 gen(0);
    // With n = 10 the threshold is 2^32 mod 10 = 6, so none of the three outputs is rejected. Each
    // draw then uses exactly one output.
    EXPECT_EQ(bounded_draw(gen, 10), 5u);
    EXPECT_EQ(bounded_draw(gen, 10), 5u);
    EXPECT_EQ(bounded_draw(gen, 10), 7u);
}

// The root of lower rank goes under the other root. On a tie, the second argument's root goes
// under the first's, and the first root's rank rises by one. That is why the final tie between
// roots 3 and 0 puts 0 under 3 and lifts rank[3] to 2.
TEST(RegionUnionFind, UnionByRankKeepsFirstRootOnTies) {
    RegionUnionFind<std::uint64_t> uf(6);
    unite_regions<std::uint64_t>(uf, 0, 1);  // equal ranks: 1 goes under 0
    EXPECT_EQ(uf.parent[1], 0u);
    EXPECT_EQ(uf.rank[0], 1u);
    unite_regions<std::uint64_t>(uf, 2, 0);  // rank 0 vs 1: 2 goes under 0
    EXPECT_EQ(uf.parent[2], 0u);
    EXPECT_EQ(uf.rank[0], 1u);
    unite_regions<std::uint64_t>(uf, 3, 4);
    unite_regions<std::uint64_t>(uf, 4, 1);  // roots 3 and 0, equal ranks: 0 under 3
    EXPECT_EQ(uf.parent[0], 3u);
    EXPECT_EQ(uf.rank[3], 2u);
    // The find walks 2 → 0 → 3, then rewrites parent[2] to point at the root directly.
    EXPECT_EQ(find_region_root<std::uint64_t>(uf, 2), 3u);
    EXPECT_EQ(uf.parent[2], 3u);  // path compressed
    // Index 5 was never united, so it is its own root.
    EXPECT_EQ(find_region_root<std::uint64_t>(uf, 5), 5u);
}

// The same rules hold on a signed index type: 1 goes under 2, and rank[2] becomes 1.
TEST(RegionUnionFind, Int32Instance) {
    RegionUnionFind<std::int32_t> uf(3);
    unite_regions<std::int32_t>(uf, 2, 1);
    EXPECT_EQ(find_region_root<std::int32_t>(uf, 1), 2);
    EXPECT_EQ(uf.rank[2], 1);
}

namespace {

PointCloud cloud_of(std::vector<Vec3f> pts) {
    PointCloud c;
    c.points = std::move(pts);
    return c;
}

// Builds the set of every row index below n, in the form the normal and refit kernels take for the
// points they process.
std::unordered_set<std::uint64_t> all_indices(std::size_t n) {
    std::unordered_set<std::uint64_t> s;
    for (std::size_t i = 0; i < n; ++i) s.insert(i);
    return s;
}

}  // namespace

// The radius argument is compared against squared distance, and only neighbours strictly below it
// are kept. 0.17² = 0.0289 passes, but 0.18² = 0.0324 does not.
TEST(KDTree, RadiusValueBoundsSquaredDistanceStrictly) {
    PointCloud c = cloud_of({{0, 0, 0}, {0.17f, 0, 0}, {0.18f, 0, 0}, {0.5f, 0, 0}});
    auto tree = make_kdtree(c);
    NeighborList out;
    radius_search(tree, c.points[0].data(), 0.03f, 0.0f, true, out);
    ASSERT_EQ(out.size(), 2u);  // itself and 0.17 (0.0289 < 0.03); not 0.18
    EXPECT_EQ(out[0].first, 0u);
    EXPECT_EQ(out[1].first, 1u);
    // A point at exactly the radius value is not found.
    PointCloud d = cloud_of({{0, 0, 0}, {0.5f, 0, 0}});
    auto tree_d = make_kdtree(d);
    // 0.5f² is exactly 0.25f, equal to the value, so only the query point itself remains. The
    // result also replaces the two entries left in out.
    radius_search(tree_d, d.points[0].data(), 0.25f, 0.0f, false, out);
    EXPECT_EQ(out.size(), 1u);
}

TEST(KDTree, EmptyCloudFindsNothing) {
    PointCloud c;
    auto tree = make_kdtree(c);
    // out starts with a stale entry that the search must clear.
    NeighborList out{{1, 1.0f}};
    const float q[3] = {0, 0, 0};
    radius_search(tree, q, 1.0f, 0.0f, false, out);
    EXPECT_TRUE(out.empty());
}

// A NaN point that seeds a node's bounds used to give NaN split values, and
// the searches then lost whole subtrees of ordinary points.
TEST(KDTree, NonFinitePointsNeitherFoundNorHidingOthers) {
    const float nan = std::nanf("");
    const float inf = INFINITY;
    const std::vector<Vec3f> bad = {{nan, nan, nan}, {nan, 0, 0}, {inf, 0, 0}, {0, -inf, 0}};
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> coord(0.0f, 1.0f);
    for (const Vec3f& b : bad) {
        for (std::size_t at : {std::size_t{0}, std::size_t{157}, std::size_t{399}}) {
            std::vector<Vec3f> pts(400);
            for (Vec3f& p : pts) p = {coord(gen), coord(gen), 0.01f * coord(gen)};
            pts[at] = b;
            PointCloud c = cloud_of(pts);
            auto tree = make_kdtree(c);
            // The tree indexes only the finite points: 399 of 400, so the non-finite one is left
            // out.
            EXPECT_EQ(tree.vAcc.size(), pts.size() - 1);
            NeighborList out;
            for (std::size_t q = 0; q < pts.size(); q += 7) {
                if (q == at) continue;
                std::vector<std::uint32_t> expected;
                for (std::size_t j = 0; j < pts.size(); ++j) {
                    const float dx = pts[q][0] - pts[j][0], dy = pts[q][1] - pts[j][1],
                                dz = pts[q][2] - pts[j][2];
                    // The brute-force list drops the bad point without any special case. A NaN or
                    // infinite coordinate makes the sum NaN or infinite, so the strict comparison
                    // fails.
                    if (dx * dx + dy * dy + dz * dz < 0.01f) expected.push_back(j);
                }
                radius_search(tree, pts[q].data(), 0.01f, 0.0f, false, out);
                std::vector<std::uint32_t> found;
                for (const Neighbor& nb : out) found.push_back(nb.first);
                // Sorting lets the result match the index-ordered expected list, whatever order
                // the search returns.
                std::sort(found.begin(), found.end());
                EXPECT_EQ(found, expected) << "query " << q << ", bad point at " << at;
                std::uint32_t idx[8];
                float d2[8];
                // The k-nearest search must still fill all 8 slots from the finite points, and
                // never with the bad index.
                EXPECT_EQ(tree.knnSearch(pts[q].data(), 8, idx, d2), 8u);
                EXPECT_TRUE(std::none_of(idx, idx + 8, [&](std::uint32_t i) { return i == at; }));
            }
            // A search centred on the bad point finds nothing, even with a radius that covers
            // every finite point.
            radius_search(tree, pts[at].data(), 1e30f, 0.0f, false, out);
            EXPECT_TRUE(out.empty());
        }
    }
    // A cloud made only of non-finite points indexes nothing, and the stale entry in out is still
    // cleared.
    PointCloud all_bad = cloud_of(bad);
    auto tree = make_kdtree(all_bad);
    NeighborList out{{1, 1.0f}};
    const float q[3] = {0, 0, 0};
    radius_search(tree, q, 1e30f, 0.0f, false, out);
    EXPECT_TRUE(out.empty());
}

// Points 0 and 1 are 0.1 apart, and 0.01 < 0.03, so each sees only itself and the other. That is
// two neighbours, below three, so both get the fallback (0, 0, 1). Points 2 to 4 are at most 0.1 *
// √2 apart (0.02 < 0.03), so each has three. The 9s mark any entry left unwritten.
TEST(Normals, FewerThanThreeNeighboursGiveUpAxis) {
    PointCloud c = cloud_of({{0, 0, 0}, {0.1f, 0, 0}, {5, 5, 5}, {5.1f, 5, 5}, {5, 5.1f, 5}});
    auto tree = make_kdtree(c);
    std::vector<Vec3f> normals(c.points.size(), Vec3f{9, 9, 9});
    estimate_normals(c, normals, all_indices(5), tree, 0.03f);
    EXPECT_EQ(normals[0], (Vec3f{0, 0, 1}));
    EXPECT_EQ(normals[1], (Vec3f{0, 0, 1}));
    // Two other points within reach: a computed normal, perpendicular to z = 5.
    EXPECT_NEAR(std::fabs(normals[2][2]), 1.0f, 1e-5f);
}

// Three coincident points make a zero covariance. The expected normal (1, 0, 0) is the first
// identity column.
TEST(Normals, CoincidentNeighboursGiveSolverIdentityColumn) {
    PointCloud c = cloud_of({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
    auto tree = make_kdtree(c);
    std::vector<Vec3f> normals(3);
    estimate_normals(c, normals, all_indices(3), tree, 0.03f);
    EXPECT_EQ(normals[0], (Vec3f{1, 0, 0}));
}

TEST(Normals, PlanePointsAndChunkMapAgree) {
    std::vector<Vec3f> pts;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) pts.push_back({i * 0.05f, j * 0.05f, 2.0f});
    PointCloud c = cloud_of(pts);
    auto tree = make_kdtree(c);
    std::vector<Vec3f> normals(pts.size());
    estimate_normals(c, normals, all_indices(pts.size()), tree, 0.03f);
    NormalMap map;
    estimate_chunk_normals(c, map, all_indices(pts.size()), tree, 0.03f);
    ASSERT_EQ(map.size(), pts.size());
    for (std::size_t i = 0; i < pts.size(); ++i) {
        EXPECT_NEAR(std::fabs(normals[i][2]), 1.0f, 1e-5f);
        EXPECT_EQ(map[i], normals[i]);
    }
}

// A map entry wins over cloud.normals. A row missing from the map, or a null map, falls back to
// cloud.normals.
TEST(Normals, LookupPrefersChunkMap) {
    PointCloud c = cloud_of({{0, 0, 0}, {1, 0, 0}});
    c.normals = {{0, 0, 1}, {0, 1, 0}};
    NormalMap map{{0, {1, 0, 0}}};
    EXPECT_EQ(lookup_point_normal(c, &map, 0), (Vec3f{1, 0, 0}));
    EXPECT_EQ(lookup_point_normal(c, &map, 1), (Vec3f{0, 1, 0}));
    EXPECT_EQ(lookup_point_normal(c, nullptr, 0), (Vec3f{0, 0, 1}));
}

TEST(Normals, IndexOutsideCloudThrows) {
    PointCloud c = cloud_of({{0, 0, 0}});
    auto tree = make_kdtree(c);
    std::vector<Vec3f> normals(5);
    // Index 4 fits the five-slot normals vector but not the one-point cloud, so it is the cloud
    // size that triggers the throw.
    EXPECT_THROW(estimate_normals(c, normals, {4}, tree, 0.03f), std::out_of_range);
}

TEST(RefitRegionPlane, EmptyAndSinglePoint) {
    PointCloud c = cloud_of({{1, 2, 3}});
    PlaneRegion r;
    r.centroid = {5, 5, 5};
    // With no points, the refit overwrites the old centroid with (0, 0, 0) and sets the normal to
    // (0, 0, 1).
    refit_region_plane(r, c);
    EXPECT_EQ(r.centroid, (Vec3f{0, 0, 0}));
    EXPECT_EQ(r.normal, (Vec3f{0, 0, 1}));
    r.points = {0};
    refit_region_plane(r, c);
    // A single point gives its own position as the centroid and (1, 0, 0) as the normal, the first
    // identity column again.
    EXPECT_EQ(r.centroid, (Vec3f{1, 2, 3}));
    EXPECT_EQ(r.normal, (Vec3f{1, 0, 0}));
}

TEST(RefitRegionPlane, TiltedPlane) {
    // Points on x + y + z = 1.
    std::vector<Vec3f> pts;
    for (int i = 0; i < 6; ++i)
        for (int j = 0; j < 6; ++j) {
            const float x = i * 0.1f, y = j * 0.13f;
            pts.push_back({x, y, 1.0f - x - y});
        }
    PointCloud c = cloud_of(pts);
    PlaneRegion r;
    r.points = all_indices(pts.size());
    refit_region_plane(r, c);
    const float inv = 1.0f / std::sqrt(3.0f);
    // The expected normal is ±(1, 1, 1)/√3. Its sign is not fixed, hence fabs. The centroid is a
    // mean of points on the plane, so its coordinates sum to 1.
    EXPECT_NEAR(std::fabs(r.normal[0]), inv, 1e-4f);
    EXPECT_NEAR(std::fabs(r.normal[1]), inv, 1e-4f);
    EXPECT_NEAR(std::fabs(r.normal[2]), inv, 1e-4f);
    EXPECT_NEAR(r.centroid[0] + r.centroid[1] + r.centroid[2], 1.0f, 1e-5f);
}
