// The OpenMP feature loop under concurrent use: a cancel from another
// std::thread while the loop runs, and two callers sharing one cell map at
// once. Built for ThreadSanitizer as well (with Archer for OpenMP).

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "features/point_features.hpp"
#include "features/point_loop.hpp"
#include "features/voxel_hash_index.hpp"
#include "thread_test_support.hpp"

namespace pk = planekit::progress;

TEST(FeatureLoopThreads, CancelFromAnotherThreadSkipsTheRestOfEveryBlock) {
    // Row 100 (in the first thread's block) waits until a second std::thread
    // has requested the cancel; from then on no thread computes a row.
    constexpr std::int32_t n = 4000;
    std::vector<std::atomic<int>> computed(n), skipped(n);
    features::ProgressState progress;
    std::atomic<bool> row_100_reached{false};
    std::thread canceller([&] {
        while (!row_100_reached) std::this_thread::yield();
        pk::request_cancel(progress);
    });
    features::run_point_loop(
        n, &progress,
        [&](std::int32_t i) {
            if (i == 100) {
                row_100_reached = true;
                while (!pk::cancelled(progress)) std::this_thread::yield();
            }
            ++computed[i];
        },
        [&](std::int32_t i) { ++skipped[i]; });
    canceller.join();

    std::int64_t num_computed = 0;
    for (std::int32_t i = 0; i < n; ++i) {
        ASSERT_EQ(computed[i] + skipped[i], 1) << i;
        num_computed += computed[i];
    }
    EXPECT_EQ(computed[100], 1);
    EXPECT_EQ(skipped[101], 1);  // the same block, after the cancel
    EXPECT_EQ(pk::done(progress), num_computed);
    EXPECT_LT(num_computed, n);
}

TEST(FeatureLoopThreads, CancelledAndPlainCallsShareOneMap) {
    // A cloud of three floor patches: every row has neighbours and a unit normal.
    const std::vector<planekit::Vec3f> pts = thread_test::plane_patches(3, 70, 0.02f);
    const auto n = static_cast<std::uint64_t>(pts.size());
    const float* xyz = pts[0].data();
    const float radius = 0.05f, voxel = 0.05f;
    const planekit::VoxelCellMap map = features::build_voxel_hash_map(xyz, n, 1.0f / voxel);
    const features::CoordRows rows{xyz, n};
    std::vector<float> ref_values(3 * n), ref_normals(3 * n);
    features::compute_pcd_features_parallel(radius, voxel, rows, map, ref_values.data(),
                                            ref_normals.data(), nullptr);

    // Caller A is cancelled by a third thread once it has made progress;
    // caller B, without a progress record, runs beside it on the same map.
    std::vector<float> a_values(3 * n), a_normals(3 * n), b_values(3 * n), b_normals(3 * n);
    features::ProgressState progress;
    std::atomic<int> started{0};
    std::thread canceller([&] {
        while (started < 2) std::this_thread::yield();
        while (pk::done(progress) == 0 && started < 3) std::this_thread::yield();
        pk::request_cancel(progress);
    });
    std::thread caller_a([&] {
        ++started;
        features::compute_pcd_features_parallel(radius, voxel, rows, map, a_values.data(),
                                                a_normals.data(), &progress);
        ++started;  // unblocks the canceller if the call ended first
    });
    std::thread caller_b([&] {
        ++started;
        features::compute_pcd_features_parallel(radius, voxel, rows, map, b_values.data(),
                                                b_normals.data(), nullptr);
    });
    caller_a.join();
    caller_b.join();
    canceller.join();

    EXPECT_EQ(std::memcmp(b_values.data(), ref_values.data(), 4 * ref_values.size()), 0);
    EXPECT_EQ(std::memcmp(b_normals.data(), ref_normals.data(), 4 * ref_normals.size()), 0);
    // Every row of A is either the reference row, bit for bit, or skipped
    // (all zero; a computed normal has unit length).
    std::int64_t num_computed = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
        const float* normal = &a_normals[3 * i];
        if (normal[0] == 0.0f && normal[1] == 0.0f && normal[2] == 0.0f) {
            for (int c = 0; c < 3; ++c) ASSERT_EQ(a_values[3 * i + c], 0.0f) << i;
            continue;
        }
        ++num_computed;
        ASSERT_EQ(std::memcmp(normal, &ref_normals[3 * i], 12), 0) << i;
        ASSERT_EQ(std::memcmp(&a_values[3 * i], &ref_values[3 * i], 12), 0) << i;
    }
    EXPECT_TRUE(pk::cancelled(progress));
    EXPECT_EQ(pk::done(progress), num_computed);
    EXPECT_EQ(pk::total(progress), static_cast<std::int64_t>(n));
}
