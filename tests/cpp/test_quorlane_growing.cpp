// Region growing kernels that Python cannot reach one by one: chunking, voxel
// components, the seed gate, the grower's bookkeeping, leftover passes,
// reconciliation and the worker threads.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

#include "quorlane/chunk_grower.hpp"
#include "quorlane/chunking.hpp"
#include "quorlane/leftovers.hpp"
#include "quorlane/reconciliation.hpp"
#include "quorlane/seed_gate.hpp"
#include "quorlane/seeded_grower.hpp"
#include "quorlane/spatial_order.hpp"
#include "quorlane/voxel_components.hpp"
#include "quorlane/worker_threads.hpp"

using namespace quorlane;
using planekit::PointCloud;
using planekit::Vec3f;

namespace {

PointCloud cloud_of(const std::vector<Vec3f>& points) {
    PointCloud cloud;
    cloud.points = points;
    return cloud;
}

/// A jitter-free grid on the plane z = height, `nx` x `ny` points.
std::vector<Vec3f> grid_plane(int nx, int ny, float spacing, float height = 0.0f, float x0 = 0.0f) {
    std::vector<Vec3f> pts;
    for (int i = 0; i < nx; ++i) {
        for (int j = 0; j < ny; ++j) pts.push_back({x0 + i * spacing, j * spacing, height});
    }
    return pts;
}

std::vector<std::uint32_t> iota_indices(std::size_t n) {
    std::vector<std::uint32_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint32_t>(i);
    return v;
}

/// Components as sets of cloud indices, for order-free comparison.
std::set<std::set<std::uint32_t>> component_sets(const PointCloud& cloud,
                                                 const std::vector<std::uint32_t>& subset,
                                                 float radius) {
    VoxelScratch scratch;
    Components comps;
    voxel_connected_components(cloud, subset.data(), subset.size(), radius, scratch, comps);
    std::set<std::set<std::uint32_t>> out;
    for (std::size_t g = 0; g < comps.count(); ++g) {
        std::set<std::uint32_t> s;
        for (const std::uint32_t* p = comps.begin(g); p != comps.end(g); ++p) s.insert(subset[*p]);
        EXPECT_FALSE(s.empty());
        out.insert(s);
    }
    return out;
}

}  // namespace

TEST(Chunking, AutomaticGridSplitsTheLargestCells) {
    const float cube[3] = {1.0f, 1.0f, 1.0f};
    auto eq = [](ChunkGrid g, std::uint64_t x, std::uint64_t y, std::uint64_t z) {
        return g.gx == x && g.gy == y && g.gz == z;
    };
    EXPECT_TRUE(eq(choose_chunk_grid(250000, 250000, cube), 1, 1, 1));
    EXPECT_TRUE(eq(choose_chunk_grid(250001, 250000, cube), 2, 1, 1));
    EXPECT_TRUE(eq(choose_chunk_grid(4, 1, cube), 2, 2, 1));
    const float tall[3] = {1.0f, 1.0f, 8.0f};
    EXPECT_TRUE(eq(choose_chunk_grid(3, 1, tall), 1, 1, 3));
    const float flat_nan[3] = {4.0f, std::nanf(""), 0.0f};
    EXPECT_TRUE(eq(choose_chunk_grid(2, 1, flat_nan), 2, 1, 1));
}

TEST(Chunking, ExplicitGridHaloAndCoreInvariants) {
    // x from 0 to 10; the border of a 2 x 1 x 1 grid is near x = 5, halo 0.09.
    std::vector<Vec3f> pts;
    for (int i = 0; i <= 1000; ++i) pts.push_back({i * 0.01f, 0.0f, 0.0f});
    const PointCloud cloud = cloud_of(pts);
    ChunkingConfig cfg;
    cfg.mode = "explicit";
    cfg.chunk_x = 2;
    const std::vector<Chunk> chunks = build_chunks(cloud, cfg, 0.03f);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_TRUE(chunks[0].cell < chunks[1].cell);
    const float border = (10.002f / 2.0f) - 0.001f;  // box minimum is -0.001
    std::vector<int> core_count(pts.size(), 0);
    for (const Chunk& c : chunks) {
        EXPECT_TRUE(std::is_sorted(c.core.begin(), c.core.end()));
        EXPECT_TRUE(std::is_sorted(c.members.begin(), c.members.end()));
        for (std::uint32_t i : c.core) {
            ++core_count[i];
            EXPECT_TRUE(std::binary_search(c.members.begin(), c.members.end(), i));
        }
    }
    EXPECT_TRUE(std::all_of(core_count.begin(), core_count.end(), [](int n) { return n == 1; }));
    for (std::uint32_t i = 0; i < pts.size(); ++i) {
        const bool in0 = std::binary_search(chunks[0].members.begin(), chunks[0].members.end(), i);
        const bool in1 = std::binary_search(chunks[1].members.begin(), chunks[1].members.end(), i);
        const float d = std::abs(pts[i][0] - border);
        if (d < 0.085f) {
            EXPECT_TRUE(in0 && in1) << pts[i][0];
        }
        if (d > 0.095f) {
            EXPECT_NE(in0, in1) << pts[i][0];
        }
    }

    cfg.enabled = false;
    const std::vector<Chunk> one = build_chunks(cloud, cfg, 0.03f);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].core, iota_indices(pts.size()));
    EXPECT_EQ(one[0].members, iota_indices(pts.size()));
    EXPECT_TRUE(build_chunks(PointCloud{}, cfg, 0.03f).empty());
}

TEST(Chunking, CopiesAreCountedExactly) {
    std::vector<Vec3f> pts;
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    for (int i = 0; i < 400; ++i) pts.push_back({unit(gen), unit(gen), 0.5f * unit(gen)});
    const PointCloud cloud = cloud_of(pts);
    ChunkingConfig cfg;
    cfg.mode = "explicit";
    for (const std::uint64_t g : {1, 2, 7, 40}) {
        cfg.chunk_x = g;
        cfg.chunk_y = g + 1;
        cfg.chunk_z = 3;
        std::uint64_t members = 0;
        for (const Chunk& c : build_chunks(cloud, cfg, 0.03f)) members += c.members.size();
        EXPECT_EQ(count_chunk_copies(cloud, cfg, 0.03f), members) << g;
    }
    // Halos that span the whole of a 2^43-cell axis: 2^129 copies per point
    // saturate instead of wrapping around (to 0 in 128 bits).
    const PointCloud pair = cloud_of({{0, 0, 0}, {0.05f, 0, 0}});
    cfg.chunk_x = cfg.chunk_y = cfg.chunk_z = std::uint64_t{1} << 43;
    EXPECT_EQ(count_chunk_copies(pair, cfg, 0.03f), std::numeric_limits<std::uint64_t>::max());
}

TEST(Chunking, ChunksThatCouldNotBeHeldAreRefused) {
    const PointCloud small = cloud_of(grid_plane(30, 30, 0.03f));
    ChunkingConfig cfg;
    cfg.mode = "explicit";
    for (const std::uint64_t g :
         {std::uint64_t{1} << 43, std::numeric_limits<std::uint64_t>::max()}) {
        cfg.chunk_x = cfg.chunk_y = cfg.chunk_z = g;
        EXPECT_THROW(build_chunks(small, cfg, 0.03f), std::runtime_error);
    }
    // 10 x 10 x 10 cells (0.087 wide, 0.0002 high) under a halo of 0.09:
    // about 78 copies per point, 70,560 in all, which any machine holds but
    // 64 KiB does not.
    cfg.chunk_x = cfg.chunk_y = cfg.chunk_z = 10;
    EXPECT_EQ(count_chunk_copies(small, cfg, 0.03f), 70560u);
    EXPECT_FALSE(build_chunks(small, cfg, 0.03f).empty());
    ChunkStageBudget tight;
    tight.headroom = {64 << 10, kNoMemoryLimit};
    EXPECT_THROW(build_chunks(small, cfg, 0.03f, tight), std::runtime_error);

    // 2^40 x 2^40 cells (an id that overflows 32 bits per axis) over a vast,
    // sparse cloud: one chunk per point, each its own core.
    std::vector<Vec3f> sparse;
    for (int i = 0; i < 50; ++i) sparse.push_back({i * 2.0e10f, (i % 7) * 1.0e11f, 0.0f});
    cfg.chunk_x = cfg.chunk_y = std::uint64_t{1} << 40;
    cfg.chunk_z = 1;
    const std::vector<Chunk> chunks = build_chunks(cloud_of(sparse), cfg, 0.03f);
    ASSERT_EQ(chunks.size(), sparse.size());
    for (const Chunk& c : chunks) EXPECT_EQ(c.core, c.members);
}

TEST(Chunking, HugeHaloReachesEveryCellOfTheGrid) {
    // An enormous epsilon makes the halo span the whole grid, so every point
    // is a member of every chunk (its own one included).
    const PointCloud cloud = cloud_of(grid_plane(10, 10, 1.0f));
    ChunkingConfig cfg;
    cfg.mode = "explicit";
    cfg.chunk_x = cfg.chunk_y = 3;
    const std::vector<Chunk> chunks = build_chunks(cloud, cfg, 1e30f);
    ASSERT_EQ(chunks.size(), 9u);
    for (const Chunk& c : chunks) EXPECT_EQ(c.members, iota_indices(100));
}

TEST(VoxelComponents, TouchingAndSeparatedVoxels) {
    const float r = 0.03f;
    EXPECT_EQ(static_cast<float>(static_cast<double>(r) * 1.1547), 0.034640998f);
    const float e = 0.034640998f;
    // Corner-touching voxels join; an empty voxel between two points splits.
    const PointCloud corner = cloud_of({{0, 0, 0}, {1.5f * e, 1.5f * e, 1.5f * e}});
    EXPECT_EQ(component_sets(corner, {0, 1}, r).size(), 1u);
    const PointCloud gap = cloud_of({{0, 0, 0}, {2.5f * e, 0, 0}});
    EXPECT_EQ(component_sets(gap, {0, 1}, r).size(), 2u);
    EXPECT_EQ(component_sets(gap, {1}, r), (std::set<std::set<std::uint32_t>>{{1}}));
    EXPECT_TRUE(component_sets(gap, {}, r).empty());
    // A NaN coordinate lands in index 0 on its axis: no point is lost.
    const PointCloud with_nan = cloud_of({{0, 0, 0}, {std::nanf(""), 0, 0}, {1, 1, 1}});
    std::size_t total = 0;
    for (const auto& s : component_sets(with_nan, {0, 1, 2}, r)) total += s.size();
    EXPECT_EQ(total, 3u);
}

TEST(VoxelComponents, GridsBeyondThirtyTwoBitIndicesKeepPointsApart) {
    // A tiny radius over kilometres: about 2.6e9 voxels along x (beyond a
    // signed 32-bit index) and a voxel count far beyond 2^64. Far points must
    // not share a voxel; a pair closer than a voxel edge must.
    const float r = 1e-6f;
    const PointCloud cloud = cloud_of({{0, 0, 0},
                                       {2500.0f, 0, 0},
                                       {2800.0f, 0, 0},
                                       {3000.0f, 0, 0},
                                       {3000.0f, 3000.0f, 3000.0f},
                                       {3000.0f, 3000.0f, 3000.0f}});
    const auto sets = component_sets(cloud, iota_indices(6), r);
    EXPECT_EQ(sets.size(), 5u);
    EXPECT_TRUE(sets.count({4, 5}));
}

TEST(VoxelComponents, PartitionMatchesBruteForceOnRandomClouds) {
    // Reference: union of points whose voxel indices differ by at most one on
    // every axis, with the same grid.
    std::mt19937 gen(5);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<Vec3f> pts(60);
        for (auto& p : pts) p = {u(gen), u(gen), 0.3f * u(gen)};
        const PointCloud cloud = cloud_of(pts);
        const float r = 0.05f;
        const auto subset = iota_indices(pts.size());
        const BoundingBox box = points_bounding_box(cloud.points, nullptr, pts.size());
        const float edge = static_cast<float>(static_cast<double>(r) * 1.1547);
        const float mins[3] = {box.min_x, box.min_y, box.min_z};
        const float maxs[3] = {box.max_x, box.max_y, box.max_z};
        std::vector<std::array<std::int64_t, 3>> idx(pts.size());
        for (std::size_t i = 0; i < pts.size(); ++i) {
            for (int a = 0; a < 3; ++a) {
                idx[i][a] = grid_axis_index((pts[i][a] - mins[a]) / edge,
                                            grid_axis_count((maxs[a] - mins[a]) / edge));
            }
        }
        std::vector<std::uint32_t> parent = subset;
        std::function<std::uint32_t(std::uint32_t)> find = [&](std::uint32_t x) {
            return parent[x] == x ? x : parent[x] = find(parent[x]);
        };
        for (std::size_t i = 0; i < pts.size(); ++i) {
            for (std::size_t j = 0; j < pts.size(); ++j) {
                bool near = true;
                for (int a = 0; a < 3; ++a) near = near && std::llabs(idx[i][a] - idx[j][a]) <= 1;
                if (near) parent[find(i)] = find(j);
            }
        }
        std::map<std::uint32_t, std::set<std::uint32_t>> ref;
        for (std::uint32_t i = 0; i < pts.size(); ++i) ref[find(i)].insert(i);
        std::set<std::set<std::uint32_t>> expected;
        for (auto& kv : ref) expected.insert(kv.second);
        EXPECT_EQ(component_sets(cloud, subset, r), expected);
    }
}

TEST(SeedGate, NeighbourCountAndShape) {
    QuorlaneParams p;
    p.epsilon = 0.03f;  // neighbours within about 0.173
    planekit::NeighborList nb;
    // A lone point fails unless gating is off.
    const PointCloud lone = cloud_of({{0, 0, 0}, {5, 5, 5}});
    const auto lone_tree = planekit::make_kdtree(lone);
    EXPECT_FALSE(passes_seed_gate(0, lone, lone_tree, p, nb));
    p.enable_seed_gating = false;
    EXPECT_TRUE(passes_seed_gate(0, lone, lone_tree, p, nb));
    p.enable_seed_gating = true;

    // A 3 x 3 planar patch: 9 neighbours of its centre (itself included).
    const PointCloud patch = cloud_of(grid_plane(3, 3, 0.05f));
    const auto patch_tree = planekit::make_kdtree(patch);
    p.seed_min_neighbors = 9;
    EXPECT_TRUE(passes_seed_gate(4, patch, patch_tree, p, nb));
    p.seed_min_neighbors = 10;
    EXPECT_FALSE(passes_seed_gate(4, patch, patch_tree, p, nb));

    // Coincident neighbours (planarity 0) pass only with a zero minimum;
    // a line through the seed likewise.
    p.seed_min_neighbors = 3;
    const PointCloud same = cloud_of({{1, 1, 1}, {1, 1, 1}, {1, 1, 1}, {1, 1, 1}});
    const auto same_tree = planekit::make_kdtree(same);
    const PointCloud line = cloud_of({{0, 0, 0}, {0.05f, 0, 0}, {-0.05f, 0, 0}, {0.1f, 0, 0}});
    const auto line_tree = planekit::make_kdtree(line);
    EXPECT_FALSE(passes_seed_gate(0, same, same_tree, p, nb));
    EXPECT_FALSE(passes_seed_gate(0, line, line_tree, p, nb));
    p.seed_planarity_min = 0.0f;
    EXPECT_TRUE(passes_seed_gate(0, same, same_tree, p, nb));
    EXPECT_TRUE(passes_seed_gate(0, line, line_tree, p, nb));

    // Evenly spread in all directions: scattering 1 fails the default maximum.
    const PointCloud ball = cloud_of({{0, 0, 0},
                                      {0.1f, 0, 0},
                                      {-0.1f, 0, 0},
                                      {0, 0.1f, 0},
                                      {0, -0.1f, 0},
                                      {0, 0, 0.1f},
                                      {0, 0, -0.1f}});
    const auto ball_tree = planekit::make_kdtree(ball);
    p.seed_planarity_min = 0.0f;
    EXPECT_FALSE(passes_seed_gate(0, ball, ball_tree, p, nb));
    p.seed_scattering_max = 1.0f;
    EXPECT_TRUE(passes_seed_gate(0, ball, ball_tree, p, nb));
}

TEST(SeedGate, AcceptanceAtTheBoundAndBelowTau) {
    QuorlaneParams p;
    p.tau = 4;
    p.epsilon = 0.5f;
    p.epsilon_multiplier_average = 1.5f;
    // Mean plane distance 0.75 = 1.5 * 0.5 exactly.
    const PointCloud cloud =
        cloud_of({{0, 0, 0.75f}, {1, 0, -0.75f}, {0, 1, 0.75f}, {1, 1, -0.75f}});
    const std::vector<std::uint32_t> pts = iota_indices(4);
    const Vec3f c{0, 0, 0}, n{0, 0, 1};
    EXPECT_TRUE(passes_average_distance(cloud, pts.data(), 4, c, n, p));
    EXPECT_FALSE(passes_average_distance(cloud, pts.data(), 3, c, n, p));
    p.epsilon_multiplier_average = 1.49f;
    EXPECT_FALSE(passes_average_distance(cloud, pts.data(), 4, c, n, p));
}

TEST(PointPool, DrawRemoveInsert) {
    PointPool pool;
    pool.fill(0);
    EXPECT_THROW(
        {
            try {
                pool.draw(seed_generator());
            } catch (const std::range_error& e) {
                EXPECT_STREQ(e.what(), "Set is empty");
                throw;
            }
        },
        std::range_error);
    pool.fill(5);
    pool.remove(2);
    pool.remove(4);
    EXPECT_FALSE(pool.contains(2));
    EXPECT_EQ(pool.size(), 3u);
    pool.insert(2);
    std::map<std::uint32_t, int> seen;
    std::mt19937 gen(3);
    for (int i = 0; i < 4000; ++i) ++seen[pool.draw(gen)];
    EXPECT_EQ(seen.size(), 4u);
    EXPECT_FALSE(seen.count(4));
    for (const auto& kv : seen) EXPECT_NEAR(kv.second, 1000, 150);
    pool.fill(1);
    EXPECT_EQ(pool.draw(gen), 0u);
}

TEST(ChunkGrower, OutcomeRingStopsOnlyWhenFull) {
    OutcomeRing ring(8);
    for (int i = 0; i < 7; ++i) ring.record(1);
    EXPECT_FALSE(ring.full());
    ring.record(0);
    EXPECT_TRUE(ring.full());
    EXPECT_FLOAT_EQ(ring.fail_rate(), 7.0f / 8.0f);
    ring.record(1);  // replaces the oldest (a failure)
    EXPECT_FLOAT_EQ(ring.fail_rate(), 7.0f / 8.0f);
    for (int i = 0; i < 7; ++i) ring.record(1);  // the success drops out
    EXPECT_FLOAT_EQ(ring.fail_rate(), 1.0f);
    OutcomeRing huge(std::uint64_t{1} << 62);  // costs nothing up front
    huge.record(1);
    EXPECT_FALSE(huge.full());
    EXPECT_FLOAT_EQ(OutcomeRing(0).fail_rate(), 0.0f);
}

TEST(ChunkGrower, EmptyChunkSendsOneFinalSnapshot) {
    const PointCloud cloud = cloud_of(grid_plane(4, 4, 0.05f));
    const auto tree = planekit::make_kdtree(cloud);
    const std::vector<std::uint32_t> none;
    ChunkWorkspace ws;
    const std::vector<Vec3f> normals(cloud.points.size(), Vec3f{0, 0, 1});
    ws.load(none, normals);
    GrowerScratch scratch;
    std::vector<QuorlaneRuntime> snaps;
    const auto regions = grow_regions_in_chunk(
        cloud, tree, QuorlaneParams{}, [&](const QuorlaneRuntime& r) { snaps.push_back(r); }, ws,
        scratch);
    EXPECT_TRUE(regions.empty());
    ASSERT_EQ(snaps.size(), 1u);
    EXPECT_EQ(snaps[0].phase, 1);
    EXPECT_EQ(snaps[0].attempts + snaps[0].remaining + snaps[0].regions, 0u);
}

TEST(ChunkGrower, GrowsTwoPlanesAndKeepsTheBookkeeping) {
    // Two parallel 40 x 40 planes 1.0 apart plus a few isolated points.
    std::vector<Vec3f> pts = grid_plane(40, 40, 0.03f, 0.0f);
    const std::vector<Vec3f> upper = grid_plane(40, 40, 0.03f, 1.0f);
    pts.insert(pts.end(), upper.begin(), upper.end());
    for (int i = 0; i < 5; ++i) pts.push_back({5.0f + i, 5.0f, 5.0f});
    const PointCloud cloud = cloud_of(pts);
    const auto tree = planekit::make_kdtree(cloud);
    const std::vector<std::uint32_t> members = iota_indices(pts.size());
    std::vector<Vec3f> normals(cloud.points.size());
    planekit::NeighborList nb;
    for (std::uint32_t i = 0; i < pts.size(); ++i) {
        normals[i] = planekit::point_normal(cloud, tree, i, 0.03f, nb);
    }
    ChunkWorkspace ws;
    ws.load(members, normals);
    GrowerScratch scratch;
    QuorlaneParams p;
    std::uint64_t last_attempts = 0;
    int finals = 0;
    const auto regions = grow_regions_in_chunk(
        cloud, tree, p,
        [&](const QuorlaneRuntime& r) {
            if (r.phase == 1) ++finals;
            if (r.phase == 0) {
                EXPECT_EQ(r.attempts, last_attempts + 1);
            }
            last_attempts = r.attempts;
        },
        ws, scratch);
    EXPECT_EQ(finals, 1);
    ASSERT_EQ(regions.size(), 2u);
    std::set<std::uint32_t> seen;
    for (std::size_t r = 0; r < regions.size(); ++r) {
        EXPECT_EQ(regions[r].points.size(), 1600u);
        const float z = pts[regions[r].points[0]][2];
        for (std::uint32_t i : regions[r].points) {
            EXPECT_TRUE(seen.insert(i).second);
            EXPECT_EQ(pts[i][2], z);
            EXPECT_EQ(ws.region_of[ws.local_of(i)], r);
            EXPECT_FALSE(ws.pool.contains(ws.local_of(i)));
        }
    }
    // The isolated points fail the gate: dropped, in no region, not free.
    for (std::uint32_t i = 3200; i < 3205; ++i) {
        EXPECT_EQ(ws.region_of[ws.local_of(i)], kNoRegion);
        EXPECT_FALSE(ws.pool.contains(ws.local_of(i)));
    }
}

TEST(Growth, NextRefitSizes) {
    EXPECT_EQ(next_refit_size(4, 2.0f), 8u);
    EXPECT_EQ(next_refit_size(4, 1.0f), 5u);
    EXPECT_EQ(next_refit_size(3, 1.5f), 5u);  // ceil(4.5)
    EXPECT_EQ(next_refit_size(4, -2.0f), 5u);
    EXPECT_EQ(next_refit_size(4, std::nanf("")), 5u);
    EXPECT_EQ(next_refit_size(4, 1e30f), ~std::uint64_t{0});
    EXPECT_EQ(next_refit_size(~std::uint64_t{0}, 2.0f), ~std::uint64_t{0});
}

TEST(Growth, PointTestBoundsAndNormalThreshold) {
    QuorlaneParams p;
    p.epsilon = 0.5f;
    p.epsilon_multiplier = 2.0f;  // bound 1.0
    p.alpha_deg = degrees_to_radians(60.0f);
    p.max_dist_from_cent = 100.0f;
    const GrowthLimits lim(p);
    const Vec3f c{0, 0, 0}, n{0, 0, 1}, up{0, 0, 1};
    EXPECT_TRUE(test_point({0, 0, 1.0f}, up, c, n, lim).accepted(lim));
    EXPECT_FALSE(test_point({0, 0, 1.01f}, up, c, n, lim).accepted(lim));
    // A NaN distance is never accepted but alone does not evict.
    const PointTest nan_distance{std::nanf(""), true};
    EXPECT_FALSE(nan_distance.accepted(lim));
    EXPECT_TRUE(nan_distance.kept(lim));
    // Agreement equal to the threshold is rejected; unoriented takes |.|.
    const Vec3f flipped{0, 0, -1};
    EXPECT_TRUE(test_point({0, 0, 0}, flipped, c, n, lim).normal_agrees);
    GrowthLimits oriented = lim;
    oriented.oriented_normals = true;
    EXPECT_FALSE(test_point({0, 0, 0}, flipped, c, n, oriented).normal_agrees);
    // Beyond max_dist_from_cent the threshold is 1: no unit normal passes.
    GrowthLimits near = lim;
    near.max_dist_from_cent = 0.5f;
    EXPECT_FALSE(test_point({1, 0, 0}, up, c, n, near).normal_agrees);
}

namespace {

/// Regions given by point lists; the book is the label array.
struct LabelledScene {
    PointCloud cloud;
    std::vector<std::int32_t> labels;
    std::vector<GrownRegion> regions;
};

}  // namespace

TEST(Leftovers, GlobalFormLabelsEveryPoint) {
    // One region (a plane patch) and, beside it, points on the plane, points
    // well off the plane, and two far clusters.
    LabelledScene s;
    s.cloud.points = grid_plane(10, 10, 0.03f);
    GrownRegion plane;
    plane.points = iota_indices(90);  // the last row is left over
    refit_region(plane, s.cloud);
    s.regions.push_back(plane);
    s.labels.assign(100, -1);
    for (std::uint32_t i = 0; i < 90; ++i) s.labels[i] = 0;
    s.cloud.points.push_back({0.1f, 0.1f, 0.5f});  // off the plane, near it
    s.cloud.points.push_back({9.0f, 9.0f, 9.0f});  // far cluster A
    s.cloud.points.push_back({9.0f, 9.0f, 9.01f});
    s.cloud.points.push_back({-9.0f, 0.0f, 0.0f});  // far cluster B
    s.labels.resize(s.cloud.points.size(), -1);
    const auto tree = planekit::make_kdtree(s.cloud);
    QuorlaneParams p;
    std::vector<std::uint32_t> unassigned;
    for (std::uint32_t i = 0; i < s.labels.size(); ++i) {
        if (s.labels[i] < 0) unassigned.push_back(i);
    }
    LabelRegionBook book(s.labels, s.regions);
    LeftoverScratch scratch;
    reassign_leftovers(s.cloud, tree, book, unassigned, p, &s.labels, true, scratch);
    for (std::uint32_t i = 90; i < 100; ++i) EXPECT_EQ(s.labels[i], 0);
    EXPECT_EQ(s.regions[0].points.size(), 100u);
    // The off-plane point and the two clusters get fresh labels 1, 2, 3.
    std::set<std::int32_t> fresh{s.labels[100], s.labels[101], s.labels[103]};
    EXPECT_EQ(fresh, (std::set<std::int32_t>{1, 2, 3}));
    EXPECT_EQ(s.labels[101], s.labels[102]);
}

TEST(Leftovers, FreshLabelsCountFromTheLargestLabel) {
    // No regions: leftover groups are numbered from 0. With labels 0 .. 4
    // (and no region records to join), two groups get 5 and 6.
    const PointCloud cloud = cloud_of({{0, 0, 0}, {0.01f, 0, 0}, {5, 5, 5}});
    const auto tree = planekit::make_kdtree(cloud);
    std::vector<GrownRegion> none;
    std::vector<std::int32_t> labels(3, -1);
    LabelRegionBook book(labels, none);
    LeftoverScratch scratch;
    reassign_leftovers(cloud, tree, book, {0, 1, 2}, QuorlaneParams{}, &labels, true, scratch);
    EXPECT_EQ(labels[0], labels[1]);
    EXPECT_EQ(std::set<std::int32_t>(labels.begin(), labels.end()), (std::set<std::int32_t>{0, 1}));

    PointCloud far = cloud_of({{0, 0, 0}, {5, 5, 5}, {10, 0, 0}, {20, 0, 0}});
    const auto far_tree = planekit::make_kdtree(far);
    std::vector<GrownRegion> regions(5);  // regions 0 .. 4, far from the leftovers
    for (auto& r : regions) r.centroid = {100, 100, 100};
    std::vector<std::int32_t> with_labels{4, 2, -1, -1};
    LabelRegionBook far_book(with_labels, regions);
    reassign_leftovers(far, far_tree, far_book, {2, 3}, QuorlaneParams{}, &with_labels, true,
                       scratch);
    EXPECT_EQ(std::set<std::int32_t>({with_labels[2], with_labels[3]}),
              (std::set<std::int32_t>{5, 6}));
}

TEST(Leftovers, PointPassBoundIsStrictOnlyInTheAbsorption) {
    // A region on z = 0 and one free point at exactly the bound above it.
    QuorlaneParams p;
    p.epsilon = 0.25f;            // neighbours within 0.5
    p.epsilon_multiplier = 1.0f;  // bound 0.25
    p.tau = 1;  // a lone point is no group smaller than tau: only the point pass sees it
    std::vector<Vec3f> pts = grid_plane(3, 3, 0.1f);
    pts.push_back({0.1f, 0.1f, 0.25f});
    const PointCloud cloud = cloud_of(pts);
    const auto tree = planekit::make_kdtree(cloud);
    auto run = [&](bool absorb) {
        std::vector<GrownRegion> regions(1);
        regions[0].points = iota_indices(9);
        regions[0].centroid = {0.1f, 0.1f, 0.0f};
        regions[0].normal = {0, 0, 1};
        std::vector<std::int32_t> labels(10, 0);
        labels[9] = -1;
        LabelRegionBook book(labels, regions);
        LeftoverScratch scratch;
        if (absorb) {
            absorb_chunk_leftovers(cloud, tree, p, book, {9}, scratch);
        } else {
            reassign_leftovers(cloud, tree, book, {9}, p, nullptr, false, scratch);
        }
        return labels[9];
    };
    EXPECT_EQ(run(false), 0);
    EXPECT_EQ(run(true), -1);
}

TEST(Leftovers, AbsorptionMovesSmallGroupsWhole) {
    // A region on z = 0 and a group of three free points: two on the plane,
    // one above it. The group's mean distance is within the bound, so all
    // three move, although the third alone is beyond it.
    QuorlaneParams p;
    p.epsilon = 0.25f;
    p.epsilon_multiplier = 1.0f;  // bound 0.25
    p.tau = 4;
    std::vector<Vec3f> pts = grid_plane(3, 3, 0.1f);
    pts.push_back({0.3f, 0.0f, 0.0f});
    pts.push_back({0.3f, 0.1f, 0.0f});
    pts.push_back({0.3f, 0.2f, 0.3f});
    const PointCloud cloud = cloud_of(pts);
    const auto tree = planekit::make_kdtree(cloud);
    std::vector<GrownRegion> regions(1);
    regions[0].points = iota_indices(9);
    refit_region(regions[0], cloud);
    std::vector<std::int32_t> labels(12, 0);
    labels[9] = labels[10] = labels[11] = -1;
    LabelRegionBook book(labels, regions);
    LeftoverScratch scratch;
    absorb_chunk_leftovers(cloud, tree, p, book, {9, 10, 11}, scratch);
    EXPECT_EQ(labels, std::vector<std::int32_t>(12, 0));
    EXPECT_EQ(regions[0].points.size(), 12u);
    EXPECT_GT(regions[0].centroid[2], 0.0f);  // refitted after receiving the group
}

TEST(Reconciliation, PairTestsAtTheirBounds) {
    const RegionPlane a{{0, 0, 0}, {0, 0, 1}};
    EXPECT_TRUE(regions_coplanar(a, {{1, 0, 0.5f}, {0, 0, 2}}, 5.0f, 0.5f));
    EXPECT_FALSE(regions_coplanar(a, {{1, 0, 0.5001f}, {0, 0, 1}}, 5.0f, 0.5f));
    // A zero normal makes exactly 90 degrees with anything.
    const RegionPlane zero{{0, 0, 0}, {0, 0, 0}};
    EXPECT_FALSE(regions_coplanar(a, zero, 89.9f, 1.0f));
    EXPECT_TRUE(regions_coplanar(a, zero, 90.0f, 1.0f));
    // Undefined normals: the angle does not fail, the distance does.
    const RegionPlane nan{{0, 0, 0}, {std::nanf(""), 0, 0}};
    EXPECT_FALSE(regions_coplanar(a, nan, 5.0f, 1.0f));
    // 4 degrees apart passes a 5 degree bound, 6 degrees does not.
    const float t4 = degrees_to_radians(4.0f), t6 = degrees_to_radians(6.0f);
    EXPECT_TRUE(regions_coplanar(a, {{0, 0, 0}, {std::sin(t4), 0, std::cos(t4)}}, 5.0f, 1.0f));
    EXPECT_FALSE(regions_coplanar(a, {{0, 0, 0}, {std::sin(t6), 0, std::cos(t6)}}, 5.0f, 1.0f));
}

TEST(Reconciliation, ChainsCompactionAndEmptyClasses) {
    // Ten points, one per region 0 .. 9. Regions 0-4 and 4-9 share points and
    // are coplanar (z = 0); region 2 is tilted and never joins.
    PointCloud cloud;
    std::vector<RegionPlane> planes;
    for (int i = 0; i < 10; ++i) {
        cloud.points.push_back({static_cast<float>(i), 0, 0});
        planes.push_back({{static_cast<float>(i), 0, 0}, {0, 0, 1}});
    }
    planes[2].normal = {1, 0, 0};
    std::vector<std::int32_t> labels{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    labels[8] = -1;  // region 8 holds no labelled point
    const std::vector<HaloPlacement> halo{{0, 4}, {4, 9}, {2, 1}};
    MergeConfig merge;
    std::vector<std::int32_t> merged = labels;
    const auto regions = reconcile_chunk_regions(planes, halo, merged, merge, 0.03f, cloud);
    // Classes {0,4,9}, {1}, {2}, {3}, {5}, {6}, {7}, {8}: ids by smallest index.
    EXPECT_EQ(regions.size(), 8u);
    EXPECT_EQ(merged, (std::vector<std::int32_t>{0, 1, 2, 3, 0, 4, 5, 6, -1, 0}));
    EXPECT_TRUE(regions[7].points.empty());
    EXPECT_EQ(regions[7].normal, (Vec3f{0, 0, 1}));
    EXPECT_EQ(regions[0].points, (std::vector<std::uint32_t>{0, 4, 9}));

    merge.enabled = false;
    std::vector<std::int32_t> kept = labels;
    EXPECT_EQ(reconcile_chunk_regions(planes, halo, kept, merge, 0.03f, cloud).size(), 10u);
    EXPECT_EQ(kept, labels);

    std::vector<std::int32_t> unlabelled(3, -1);
    EXPECT_TRUE(reconcile_chunk_regions({}, {}, unlabelled, MergeConfig{}, 0.03f, cloud).empty());
    EXPECT_EQ(unlabelled, std::vector<std::int32_t>(3, -1));
}

TEST(Reconciliation, ClassesMatchEveryPairTestedOnce) {
    // Points claimed by up to nine regions each, among 400 regions on a few
    // planes (some tilted past the angle bound, some shifted past the distance
    // bound): the labels must be those of testing every distinct pair once
    // and taking the connected components, numbered by smallest index.
    std::mt19937 gen(29);
    const std::uint32_t num_regions = 400, num_points = 3000;
    std::vector<RegionPlane> planes(num_regions);
    for (RegionPlane& p : planes) {
        const int kind = static_cast<int>(gen() % 4);
        const float x = static_cast<float>(gen() % 100);
        p.centroid = {x, 0.0f, kind == 1 ? 0.5f : 0.0f};
        p.normal = kind == 2 ? Vec3f{0.3f, 0.0f, 1.0f} : Vec3f{0.0f, 0.0f, 1.0f};
    }
    PointCloud cloud;
    std::vector<std::int32_t> labels(num_points);
    std::vector<HaloPlacement> halo;
    for (std::uint32_t j = 0; j < num_points; ++j) {
        cloud.points.push_back({static_cast<float>(j), 0.0f, 0.0f});
        labels[j] = gen() % 5 == 0 ? -1 : static_cast<std::int32_t>(gen() % num_regions);
        for (std::uint32_t c = gen() % 9; c > 0; --c)
            halo.push_back({j, static_cast<std::uint32_t>(gen() % num_regions)});
    }
    std::shuffle(halo.begin(), halo.end(), gen);

    // Reference: the set of distinct claimed pairs, a plain forest, ids by
    // the smallest region of each class.
    std::set<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::map<std::uint32_t, std::set<std::uint32_t>> claims;
    for (std::uint32_t j = 0; j < num_points; ++j) {
        if (labels[j] >= 0) claims[j].insert(static_cast<std::uint32_t>(labels[j]));
    }
    for (const HaloPlacement& h : halo) claims[h.point].insert(h.region);
    for (const auto& entry : claims) {
        for (const std::uint32_t a : entry.second) {
            for (const std::uint32_t b : entry.second) {
                if (a < b) pairs.insert({a, b});
            }
        }
    }
    std::vector<std::uint32_t> parent(num_regions);
    for (std::uint32_t r = 0; r < num_regions; ++r) parent[r] = r;
    const std::function<std::uint32_t(std::uint32_t)> root = [&](std::uint32_t r) {
        return parent[r] == r ? r : root(parent[r]);
    };
    const MergeConfig merge;
    std::size_t passing = 0;
    for (const auto& p : pairs) {
        if (regions_coplanar(planes[p.first], planes[p.second], merge.angle_deg,
                             merge.distance_factor * 0.03f)) {
            parent[root(p.second)] = root(p.first);
            ++passing;
        }
    }
    ASSERT_GT(passing, 100u);
    ASSERT_LT(passing, pairs.size());
    std::map<std::uint32_t, std::int32_t> id_of_root;
    std::vector<std::int32_t> expected = labels;
    for (std::uint32_t r = 0; r < num_regions; ++r) {
        id_of_root.emplace(root(r), static_cast<std::int32_t>(id_of_root.size()));
    }
    for (std::int32_t& l : expected) {
        if (l >= 0) l = id_of_root.at(root(static_cast<std::uint32_t>(l)));
    }

    std::vector<std::int32_t> merged = labels;
    const auto regions = reconcile_chunk_regions(planes, halo, merged, merge, 0.03f, cloud);
    EXPECT_EQ(regions.size(), id_of_root.size());
    EXPECT_EQ(merged, expected);
    for (std::uint32_t j = 0; j < num_points; ++j) {
        if (merged[j] < 0) continue;
        const auto& pts = regions[static_cast<std::size_t>(merged[j])].points;
        EXPECT_TRUE(std::binary_search(pts.begin(), pts.end(), j)) << j;
    }
}

TEST(WorkerThreads, RefusedThreadsLeaveTheWorkToTheOthers) {
    for (int allowed : {0, 1, 2}) {
        std::atomic<int> started{0};
        ThreadStarter flaky = [&](std::function<void()> body) {
            if (started >= allowed) throw std::system_error(EAGAIN, std::generic_category());
            ++started;
            return std::thread(std::move(body));
        };
        std::mutex m;
        std::multiset<std::size_t> done;
        run_tasks(
            50, 8,
            [&]() -> TaskRunner {
                return [&](std::size_t k) {
                    std::lock_guard<std::mutex> lock(m);
                    done.insert(k);
                };
            },
            flaky);
        EXPECT_EQ(done.size(), 50u) << allowed;
        EXPECT_EQ(std::set<std::size_t>(done.begin(), done.end()).size(), 50u);
    }
}

TEST(WorkerThreads, CallerWorksAndThreadsStartOneAfterAnother) {
    // Each thread is started only once the one before has set itself up (a
    // slow set-up here), so no two map their stack and arena at once; the
    // calling thread is the last worker.
    std::mutex m;
    std::vector<std::string> events;
    std::set<std::thread::id> workers;
    ThreadStarter recording = [&](std::function<void()> body) {
        {
            std::lock_guard<std::mutex> lock(m);
            events.push_back("start");
        }
        return std::thread(std::move(body));
    };
    run_on_threads(
        4,
        [&](const std::function<void()>& ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            {
                std::lock_guard<std::mutex> lock(m);
                events.push_back("ready");
                workers.insert(std::this_thread::get_id());
            }
            ready();
        },
        recording);
    EXPECT_EQ(events, (std::vector<std::string>{"start", "ready", "start", "ready", "start",
                                                "ready", "ready"}));
    EXPECT_EQ(workers.size(), 4u);
    EXPECT_EQ(workers.count(std::this_thread::get_id()), 1u);
}

TEST(WorkerThreads, FirstErrorSurfacesAfterEveryTaskRan) {
    std::atomic<int> finished{0};
    std::atomic<int> workers{0};
    try {
        run_tasks(40, 4, [&]() -> TaskRunner {
            ++workers;
            return [&](std::size_t k) {
                if (k == 7 || k == 30) throw std::runtime_error("chunk " + std::to_string(k));
                ++finished;
            };
        });
        FAIL() << "no error surfaced";
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        EXPECT_TRUE(what == "chunk 7" || what == "chunk 30") << what;
    }
    EXPECT_EQ(finished, 38);
    EXPECT_LE(workers, 4);
    EXPECT_GE(hardware_workers(), 1u);
}

TEST(SeededGrower, ScratchReuseAndGenerationWrap) {
    // Two planes 1.0 apart; a grow from either gives exactly its plane, also
    // with a reused scratch and after the generation counter wraps around.
    std::vector<Vec3f> pts = grid_plane(20, 20, 0.03f, 0.0f);
    const std::vector<Vec3f> upper = grid_plane(20, 20, 0.03f, 1.0f);
    pts.insert(pts.end(), upper.begin(), upper.end());
    PointCloud cloud = cloud_of(pts);
    cloud.normals.assign(pts.size(), Vec3f{0, 0, 1});
    const auto tree = planekit::make_kdtree(cloud);
    const QuorlaneParams params;
    SeedGrowth scratch;
    auto sorted_points = [&](std::uint64_t seed) {
        std::vector<std::uint32_t> p = grow_from_seed(cloud, tree, seed, params, scratch).points;
        std::sort(p.begin(), p.end());
        return p;
    };
    std::vector<std::uint32_t> lower_plane = iota_indices(400);
    std::vector<std::uint32_t> upper_plane(400);
    for (std::uint32_t i = 0; i < 400; ++i) upper_plane[i] = 400 + i;
    EXPECT_EQ(sorted_points(210), lower_plane);  // generation 1 stamps the lower plane
    scratch.set_generation(std::numeric_limits<std::uint32_t>::max());
    EXPECT_EQ(sorted_points(210), lower_plane);  // generation 1 again: old stamps cleared
    EXPECT_EQ(scratch.generation(), 1u);
    EXPECT_EQ(sorted_points(610), upper_plane);
    EXPECT_EQ(sorted_points(210), lower_plane);
    EXPECT_TRUE(grow_from_seed(cloud, tree, 800, params, scratch).points.empty());
}

TEST(SeededGrower, SessionGrowsSortedAndKeepsTheSeed) {
    // A plane with a ridge of tilted points next to the seed: re-tests after
    // refits may drop points, never the seed.
    std::vector<Vec3f> pts = grid_plane(30, 30, 0.03f);
    for (int i = 0; i < 30; ++i) pts.push_back({i * 0.03f, 0.45f, 0.02f * (i % 3)});
    PointCloud cloud = cloud_of(pts);
    QuorlaneParams params;
    SeededGrowerSession session(std::move(cloud), params);
    session.estimate_normals();
    for (std::uint64_t seed : {0u, 465u, 899u, 915u}) {
        const std::vector<std::uint32_t> got = session.grow(seed);
        if (got.empty()) continue;
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
        EXPECT_TRUE(std::adjacent_find(got.begin(), got.end()) == got.end());
        EXPECT_TRUE(std::binary_search(got.begin(), got.end(), static_cast<std::uint32_t>(seed)));
    }
    EXPECT_GE(session.grow(465).size(), 850u);
}

TEST(Leftovers, PointPassChoiceMatchesTheNearestFirstRule) {
    // Reference: walk the offers in ascending squared distance, take the first,
    // replace only on a strictly smaller score. Distances are distinct here;
    // scores repeat and include NaN.
    std::mt19937 gen(11);
    const float scores[] = {0.5f, 0.25f, 0.25f, 1.0f, std::nanf(""), 0.75f};
    for (int trial = 0; trial < 2000; ++trial) {
        const int k = 1 + static_cast<int>(gen() % 6);
        std::vector<std::pair<float, std::uint32_t>> offers;  // (d2, region)
        std::vector<float> score_of(k);
        PointPassChoice choice;
        std::vector<int> order(k);
        for (int i = 0; i < k; ++i) {
            offers.push_back({0.01f * static_cast<float>(gen() % 1000) + 1e-4f * i,
                              static_cast<std::uint32_t>(i)});
            score_of[i] = scores[gen() % 6];
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), gen);
        for (int i : order) choice.offer(offers[i].second, offers[i].first, score_of[i], 0.0f);
        std::sort(offers.begin(), offers.end());
        std::uint32_t expected = offers[0].second;
        for (const auto& o : offers) {
            if (score_of[o.second] < score_of[expected]) expected = o.second;
        }
        ASSERT_EQ(choice.region(), expected) << trial;
    }
    EXPECT_EQ(PointPassChoice().region(), kNoRegion);
}

TEST(SpatialOrder, IsAPermutationThatKeepsNeighboursTogether) {
    // A shuffled 40 x 40 grid: in storage order, consecutive points are mostly
    // grid neighbours; the round trip restores the caller's order.
    std::vector<Vec3f> pts = grid_plane(40, 40, 0.03f);
    std::shuffle(pts.begin(), pts.end(), std::mt19937(4));
    pts.push_back({std::nanf(""), 0.0f, 0.0f});
    const SpatialOrder order(pts);
    std::vector<Vec3f> stored = pts;
    order.to_storage(stored);
    std::set<std::uint32_t> seen;
    int close = 0;
    for (std::uint32_t i = 0; i < stored.size(); ++i) {
        seen.insert(order.input_index(i));
        if (i > 0 && std::isfinite(stored[i][0]) && std::isfinite(stored[i - 1][0])) {
            const float dx = stored[i][0] - stored[i - 1][0], dy = stored[i][1] - stored[i - 1][1];
            close += std::sqrt(dx * dx + dy * dy) < 0.05f;
        }
    }
    EXPECT_EQ(seen.size(), pts.size());
    EXPECT_GT(close, 1000);  // of 1599 steps; a shuffled order gives almost none
    std::vector<Vec3f> back = stored;
    order.to_input(back);
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) EXPECT_EQ(back[i], pts[i]);
    EXPECT_TRUE(std::isnan(back.back()[0]));
    std::vector<Vec3f> none;
    const SpatialOrder empty(none);
    empty.to_storage(none);
    EXPECT_TRUE(none.empty());
}
