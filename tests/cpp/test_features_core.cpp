// The voxel cell, the cell map and the feature loop's guards: the parts that
// Python cannot reach (row counts past 2^31 and 2^32, skip-scan against a
// reference walk, failures inside the parallel region).

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <vector>

#include "common/voxel_cell_map.hpp"
#include "features/point_features.hpp"
#include "features/point_loop.hpp"
#include "features/radius_query.hpp"
#include "features/voxel_hash_index.hpp"

using planekit::CellBox;
using planekit::VoxelCellMap;
using planekit::VoxelCoord;

namespace {

// kMin is what cell_index returns for a coordinate it cannot place in range.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Returns 3n interleaved x, y, z floats, uniform in [-extent, extent) and seeded so each run
// repeats.
std::vector<float> random_points(std::size_t n, float extent, unsigned seed) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> coord(-extent, extent);
    std::vector<float> xyz(3 * n);
    for (float& v : xyz) v = coord(gen);
    return xyz;
}

// Passes only on a std::runtime_error with exactly this message. Any other exception type leaves
// the helper and fails the test.
template <class Fn>
void expect_runtime_error(Fn&& fn, const char* message) {
    try {
        fn();
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), message);
    }
}

}  // namespace

TEST(VoxelCell, HashAndCellConversions) {
    // These constants pin the hash output, so any change to its mixing shows up here.
    EXPECT_EQ(planekit::hash_voxel_coord({0, 0, 0}), 0xaee358ae6151604dull);
    EXPECT_EQ(planekit::hash_voxel_coord({1, 2, 3}), 0xcb9615c3dc2acee9ull);
    // NaN and values at or past ±2^63 map to kMin. The largest value kept is the double just below
    // 2^63, which is 2^63 - 1024.
    EXPECT_EQ(planekit::cell_index(std::nan("")), kMin);
    EXPECT_EQ(planekit::cell_index(9223372036854775808.0), kMin);
    EXPECT_EQ(planekit::cell_index(-9223372036854775808.0), kMin);
    EXPECT_EQ(planekit::cell_index(-HUGE_VAL), kMin);
    EXPECT_EQ(planekit::cell_index(9223372036854774784.0), 9223372036854774784ll);
    // Each coordinate is floored after dividing by the cell size: -0.5 → -1, 3.0 → 3, and
    // 2.9999998f, still below 3, → 2.
    const float point[3] = {-0.5f, 3.0f, 2.9999998f};
    const VoxelCoord c = planekit::compute_voxel_coord(point, 1.0f);
    EXPECT_EQ(c, (VoxelCoord{-1, 3, 2}));
}

TEST(VoxelCell, BoxCellCountSaturates) {
    // The count is the product of (hi - lo + 1) over the axes: 3 * 3 * 3 = 27. An axis with hi
    // below lo gives 0. A product past 2^64 - 1 saturates: the full int64 range on one axis is
    // 2^64 cells, and (2^22 + 1)^3 exceeds 2^66.
    EXPECT_EQ(planekit::box_cell_count({{0, 0, 0}, {2, 2, 2}}), 27u);
    EXPECT_EQ(planekit::box_cell_count({{0, 5, 0}, {2, 4, 2}}), 0u);
    constexpr std::uint64_t kAll = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(planekit::box_cell_count({{kMin, 0, 0}, {kMax, 0, 0}}), kAll);
    EXPECT_EQ(planekit::box_cell_count({{0, 0, 0}, {1ll << 22, 1ll << 22, 1ll << 22}}), kAll);
    EXPECT_EQ(planekit::box_cell_count({{-(1ll << 20), 0, 0}, {1ll << 20, 1ll << 20, 0}}),
              ((1ull << 21) + 1) * ((1ull << 20) + 1));
}

TEST(VoxelCellMap, RowsAscendingPerCellInBothOrders) {
    // Points in ±50 with cells of 0.7 span about 143 cells per axis, so most of the 20000 points
    // land in distinct cells.
    const std::size_t n = 20000;  // enough distinct cells to grow the table many times
    const std::vector<float> xyz = random_points(n, 50.0f, 3);
    for (auto order : {VoxelCellMap::CellOrder::first_seen, VoxelCellMap::CellOrder::coordinate}) {
        const VoxelCellMap map = VoxelCellMap::index_points(xyz.data(), n, 0.7f, order, "pts");
        EXPECT_EQ(map.row_count(), n);
        std::vector<int> seen(n, 0);
        // Every cell range must be non-empty, and find must return that very cell. Its rows must
        // ascend and map back to its coordinate. The seen counts confirm that each row appears
        // exactly once across all cells.
        for (const auto& cell : map.cells()) {
            ASSERT_LT(cell.begin, cell.end);
            ASSERT_EQ(map.find(cell.coord), &cell);
            for (const auto* r = map.rows_begin(cell); r != map.rows_end(cell); ++r) {
                if (r + 1 != map.rows_end(cell)) {
                    EXPECT_LT(r[0], r[1]);
                }
                EXPECT_EQ(planekit::compute_voxel_coord(&xyz[3 * *r], 0.7f), cell.coord);
                ++seen[*r];
            }
        }
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
        EXPECT_EQ(map.find(VoxelCoord{1000, 1000, 1000}), nullptr);
        // Only coordinate order is checked for sorted cells; first_seen order makes no such
        // promise here.
        if (order == VoxelCellMap::CellOrder::coordinate) {
            EXPECT_TRUE(
                std::is_sorted(map.cells().begin(), map.cells().end(),
                               [](const auto& a, const auto& b) { return a.coord < b.coord; }));
        }
    }
    // A default-constructed map holds no cells, so find returns nullptr.
    EXPECT_EQ(VoxelCellMap().find(VoxelCoord{0, 0, 0}), nullptr);
}

TEST(VoxelCellMap, BoxWalkMatchesReferenceOnEitherPath) {
    // Sparse points on a coarse lattice: boxes much larger than the map take
    // the skip-scan, small ones the per-cell lookups; both must visit the
    // reference sequence (occupied cells of the box in (ix, iy, iz) order).
    const std::size_t n = 3000;
    // Points in ±40 with unit cells span about 80^3 cells, so the 3000 occupied cells are sparse.
    // Boxes reach up to 61 × 11 × 61 cells.
    std::vector<float> xyz = random_points(n, 40.0f, 11);
    const VoxelCellMap map =
        VoxelCellMap::index_points(xyz.data(), n, 1.0f, VoxelCellMap::CellOrder::coordinate, "pts");
    std::mt19937 gen(5);
    std::uniform_int_distribution<std::int64_t> corner(-45, 45);
    std::uniform_int_distribution<std::int64_t> side(0, 60);
    for (int trial = 0; trial < 300; ++trial) {
        CellBox box;
        box.lo = {corner(gen), corner(gen), corner(gen)};
        box.hi = {box.lo.ix + side(gen), box.lo.iy + side(gen) / 6, box.lo.iz + side(gen)};
        // With hi.iy = kMax the box's cell count saturates, so the box is far larger than the map.
        if (trial % 10 == 0) box.hi.iy = kMax;  // saturated count, top of the range
        std::vector<VoxelCoord> expected;
        // Filtering the coordinate-sorted cell list yields the expected cells already in reference
        // order.
        for (const auto& cell : map.cells()) {
            const VoxelCoord& c = cell.coord;
            if (c.ix >= box.lo.ix && c.ix <= box.hi.ix && c.iy >= box.lo.iy && c.iy <= box.hi.iy &&
                c.iz >= box.lo.iz && c.iz <= box.hi.iz) {
                expected.push_back(c);
            }
        }
        std::vector<VoxelCoord> visited;
        planekit::for_each_occupied_cell(map, box,
                                         [&](const auto& cell) { visited.push_back(cell.coord); });
        ASSERT_EQ(visited.size(), expected.size()) << "trial " << trial;
        // Matching sizes plus std::equal check the exact visiting order, not just the same set.
        EXPECT_TRUE(std::equal(visited.begin(), visited.end(), expected.begin()));
    }
}

TEST(FeatureGuards, RowCountsPastTheIndexWidthAreRefused) {
    // The guards come before any row is read, so no array of that size is needed.
    expect_runtime_error([] { features::build_voxel_hash_map(nullptr, 1ull << 32, 1.0f); },
                         "positive_coords has more than 4294967295 rows");
    // Progress is preset to 5 of 9. The refusal must leave it untouched, so the row guard comes
    // before the progress reset that compute_pcd_features_parallel performs.
    features::ProgressState progress;
    planekit::progress::reset_head(progress, 9);
    planekit::progress::store_done(progress, 5);
    const VoxelCellMap empty;
    expect_runtime_error(
        [&] {
            // 2^31 rows is one past the signed 32-bit limit, a tighter bound than the map
            // builder's.
            features::compute_pcd_features_parallel(1.0f, 1.0f, {nullptr, 1ull << 31}, empty,
                                                    nullptr, nullptr, &progress);
        },
        "positive_coords has more than 2147483647 rows");
    EXPECT_EQ(planekit::progress::done(progress), 5);
    EXPECT_EQ(planekit::progress::total(progress), 9);
}

TEST(FeatureGuards, StoredRowsPastTheArrayAreSkipped) {
    const std::vector<float> xyz = random_points(400, 1.0f, 2);
    // The map indexes all 400 rows, but the second query receives only the first 100. Stored rows
    // at 100 or above must be skipped rather than read, while the query still reaches every point
    // in the full array.
    const VoxelCellMap map = features::build_voxel_hash_map(xyz.data(), 400, 2.0f);
    const float origin[3] = {0.0f, 0.0f, 0.0f};
    const auto all = features::neighbor_inds_radius(10.0f, origin, 0.5f, map, {xyz.data(), 400});
    const auto part = features::neighbor_inds_radius(10.0f, origin, 0.5f, map, {xyz.data(), 100});
    EXPECT_EQ(all.size(), 400u);
    EXPECT_EQ(part.size(), 100u);
    EXPECT_TRUE(std::all_of(part.begin(), part.end(), [](std::uint32_t j) { return j < 100; }));
}

TEST(PointLoop, FailureInsideTheRegionIsRethrownAfterIt) {
    const std::int32_t n = 5000;
    // Atomic counters, because rows run on several threads at once.
    std::vector<std::atomic<int>> touched(n);
    std::atomic<int> computed{0};
    features::ProgressState progress;
    EXPECT_THROW(features::run_point_loop(
                     n, &progress,
                     [&](std::int32_t i) {
                         if (i == 1234) throw std::bad_alloc();
                         ++touched[i];
                         ++computed;
                     },
                     [&](std::int32_t i) { ++touched[i]; }),
                 std::bad_alloc);
    // Every row was either computed or skipped exactly once; the failing row
    // was skipped after its exception was captured.
    for (std::int32_t i = 0; i < n; ++i) ASSERT_EQ(touched[i].load(), 1) << i;
    // done counts only rows that finished computing; skipped rows, including the failing one, are
    // not counted.
    EXPECT_EQ(planekit::progress::done(progress), computed.load());
}

TEST(PointLoop, ResetClearsAnEarlierCancelAndEveryRowIsWritten) {
    const std::size_t n = 3000;
    const std::vector<float> xyz = random_points(n, 1.0f, 9);
    const VoxelCellMap map = features::build_voxel_hash_map(xyz.data(), n, 4.0f);
    // Both outputs start as NaN, so any row that is never written shows up in the final check.
    std::vector<float> eigenvalues(3 * n, std::nanf("")), normals(3 * n, std::nanf(""));
    features::ProgressState progress;
    // A cancel set before the call is cleared by its reset: all rows computed.
    planekit::progress::request_cancel(progress);
    features::compute_pcd_features_parallel(0.25f, 0.25f, {xyz.data(), n}, map, eigenvalues.data(),
                                            normals.data(), &progress);
    // All n rows are counted as done, and the earlier cancel flag no longer reads as set.
    EXPECT_EQ(planekit::progress::done(progress), static_cast<std::int64_t>(n));
    EXPECT_FALSE(planekit::progress::cancelled(progress));
    EXPECT_TRUE(
        std::none_of(normals.begin(), normals.end(), [](float v) { return std::isnan(v); }));
}
