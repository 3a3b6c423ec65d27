// Region growing under concurrent use: the chunk workers writing progress rows
// while another thread polls, cancels or resets the record, and overlapping
// grows on one seeded-grower session. Built for ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "quorlane/progress.hpp"
#include "quorlane/seeded_grower.hpp"
#include "quorlane/segmentation.hpp"
#include "thread_test_support.hpp"

using namespace quorlane;
using planekit::PointCloud;
namespace pk = planekit::progress;

namespace {

constexpr int kPatches = 4;
constexpr int kPatchSide = 36;

PointCloud patch_cloud() {
    PointCloud cloud;
    cloud.points = thread_test::plane_patches(kPatches, kPatchSide, 0.04f);
    return cloud;
}

/// A 6 x 2 grid over the patches: more chunks than a small machine has cores,
/// so workers claim several chunks each.
ChunkingConfig grid_chunking() {
    ChunkingConfig chunking;
    chunking.mode = "explicit";
    chunking.chunk_x = 6;
    chunking.chunk_y = 2;
    return chunking;
}

/// Labels form a partition of the points into the reported regions, and each
/// patch is found as one plane: most of its points share one label.
void expect_valid_segmentation(const SegmentationResult& result, std::size_t num_points) {
    ASSERT_EQ(result.labels.size(), num_points);
    EXPECT_EQ(result.num_unassigned, 0u);
    EXPECT_GE(result.num_regions_post_merge, static_cast<std::size_t>(kPatches));
    EXPECT_LE(result.num_regions_post_merge, result.num_regions_pre_merge);
    for (std::int32_t label : result.labels) {
        ASSERT_GE(label, 0);
        ASSERT_LT(static_cast<std::size_t>(label), result.num_regions_post_merge);
    }
    const std::size_t per_patch = static_cast<std::size_t>(kPatchSide) * kPatchSide;
    for (int k = 0; k < kPatches; ++k) {
        std::map<std::int32_t, std::size_t> counts;
        for (std::size_t i = k * per_patch; i < (k + 1) * per_patch; ++i)
            ++counts[result.labels[i]];
        std::size_t largest = 0;
        for (const auto& [label, count] : counts) largest = std::max(largest, count);
        EXPECT_GT(largest, per_patch * 8 / 10) << "patch " << k;
    }
}

/// One segmentation of the patches on the 6 x 2 grid, reporting into `progress`.
class SegmentationThreads : public ::testing::Test {
  protected:
    SegmentationResult segment() {
        SegmentationSetup setup{cloud, tree, QuorlaneParams{}, grid_chunking(), MergeConfig{}};
        setup.progress = &progress;
        return segment_cloud(setup);
    }

    const PointCloud cloud = patch_cloud();
    const planekit::PointCloudKDTree tree = planekit::make_kdtree(cloud);
    ProgressState progress;
};

}  // namespace

TEST_F(SegmentationThreads, RowsPolledAndCancelledWhileChunksRun) {
    // The poller holds the record's mutex until the driver has reset the head,
    // so the driver waits inside its reset and the poller is certain to watch
    // the run from its start.
    std::atomic<bool> gate_held{false}, finished{false};
    std::int64_t total_at_gate = 0, done_at_gate = -1;
    std::size_t polls_with_rows = 0;
    bool cancel_requested = false;
    std::thread poller([&] {
        {
            std::lock_guard<std::mutex> gate(progress.mutex);
            gate_held = true;
            while (pk::total(progress) == 0 && !finished) std::this_thread::yield();
            total_at_gate = pk::total(progress);
            done_at_gate = pk::done(progress);
        }
        if (total_at_gate == 0) return;  // the run failed before its reset
        const auto num_chunks = static_cast<std::size_t>(total_at_gate - 4);
        std::int64_t last_done = 0;
        std::vector<std::uint8_t> last_phase(num_chunks, 0);
        std::vector<ChunkStatusRow> rows;
        while (!finished) {
            const std::int64_t done = pk::done(progress);
            EXPECT_GE(done, last_done);  // additions only, then the final store of total
            EXPECT_LE(done, total_at_gate);
            last_done = done;
            if (!try_copy_chunk_statuses(progress, rows) || rows.empty()) continue;
            ASSERT_EQ(rows.size(), num_chunks);
            ++polls_with_rows;
            for (std::size_t k = 0; k < num_chunks; ++k) {
                EXPECT_GE(rows[k].phase, last_phase[k]);  // 0 -> 1 -> 2, never back
                EXPECT_LE(rows[k].phase, 2);
                EXPECT_GE(rows[k].attempts, 0);
                last_phase[k] = rows[k].phase;
            }
            // Rows exist only after the driver's reset, so this request is not
            // cleared by it.
            if (!cancel_requested) {
                pk::request_cancel(progress);
                cancel_requested = true;
            }
        }
    });
    while (!gate_held) std::this_thread::yield();
    SegmentationResult result;
    try {
        result = segment();
    } catch (...) {
        finished = true;
        poller.join();
        throw;
    }
    finished = true;
    poller.join();

    const auto n = static_cast<std::int64_t>(result.num_chunks);
    EXPECT_GT(n, 4);
    EXPECT_EQ(total_at_gate, n + 4);
    EXPECT_EQ(done_at_gate, 0);
    EXPECT_GT(polls_with_rows, 0u);
    expect_valid_segmentation(result, cloud.points.size());
    // A cancel request is reported, never acted on: the run is complete.
    EXPECT_TRUE(pk::cancelled(progress));
    EXPECT_EQ(pk::done(progress), n + 4);
    EXPECT_EQ(pk::total(progress), n + 4);
    std::vector<ChunkStatusRow> rows;
    ASSERT_TRUE(try_copy_chunk_statuses(progress, rows));
    ASSERT_EQ(rows.size(), result.num_chunks);
    for (const ChunkStatusRow& row : rows) EXPECT_EQ(row.phase, 2);
}

TEST_F(SegmentationThreads, ResetFromAnotherThreadDuringTheRun) {
    // Once the rows exist (the driver's reset is over), a reset empties them:
    // the workers' later rows and phase writes are dropped, their additions
    // to `done` go on from 0, and nothing fails.
    std::vector<ChunkStatusRow> rows;
    bool reset_done = false;
    thread_test::Poller poller([&] {
        if (!try_copy_chunk_statuses(progress, rows) || rows.empty()) return true;
        reset(progress, 0);
        reset_done = true;
        return false;
    });
    const SegmentationResult result = segment();
    poller.stop();

    EXPECT_TRUE(reset_done);
    expect_valid_segmentation(result, cloud.points.size());
    EXPECT_EQ(pk::total(progress), 0);
    const std::int64_t done = pk::done(progress);
    EXPECT_TRUE(done == 0 || done == static_cast<std::int64_t>(result.num_chunks) + 4) << done;
    ASSERT_TRUE(try_copy_chunk_statuses(progress, rows));
    EXPECT_TRUE(rows.empty());
}

TEST(SegmentationWorkers, OneWorkerAndAllWorkersFindOnePartition) {
    // Well-separated patches that any seed grows whole: fewer workers only
    // grow fewer chunks at once, so the partition is the same up to label
    // names, whichever thread drew which seed.
    const PointCloud cloud = patch_cloud();
    const planekit::PointCloudKDTree tree = planekit::make_kdtree(cloud);
    auto labels = [&](std::size_t workers) {
        SegmentationSetup setup{cloud, tree, QuorlaneParams{}, grid_chunking(), MergeConfig{}};
        setup.max_workers = workers;
        const SegmentationResult result = segment_cloud(setup);
        expect_valid_segmentation(result, cloud.points.size());
        return result.labels;
    };
    const std::vector<std::int32_t> one = labels(1);
    const std::vector<std::int32_t> all = labels(8);
    std::map<std::int32_t, std::int32_t> one_to_all, all_to_one;
    for (std::size_t i = 0; i < one.size(); ++i) {
        EXPECT_EQ(one_to_all.emplace(one[i], all[i]).first->second, all[i]) << i;
        EXPECT_EQ(all_to_one.emplace(all[i], one[i]).first->second, one[i]) << i;
    }
    EXPECT_GE(one_to_all.size(), static_cast<std::size_t>(kPatches));
}

TEST(SeededGrowerThreads, OverlappingGrowsOnOneSessionMatchSerialGrows) {
    PointCloud cloud = patch_cloud();
    const std::size_t n = cloud.points.size();
    SeededGrowerSession session(std::move(cloud), QuorlaneParams{});
    session.estimate_normals();
    std::vector<std::uint64_t> seeds;
    for (std::uint64_t s = 7; s < n; s += n / 12) seeds.push_back(s);
    std::vector<std::vector<std::uint32_t>> serial;
    for (std::uint64_t s : seeds) serial.push_back(session.grow(s));
    ASSERT_GT(std::count_if(serial.begin(), serial.end(), [](const auto& r) { return !r.empty(); }),
              static_cast<long>(seeds.size() / 2));

    // Eight threads, each walking the seeds from its own starting point, so
    // different seeds grow at the same time and scratch records change hands.
    constexpr int kThreads = 8;
    std::vector<std::vector<std::vector<std::uint32_t>>> got(
        kThreads, std::vector<std::vector<std::uint32_t>>(seeds.size()));
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ++ready;
            while (ready < kThreads) std::this_thread::yield();
            for (std::size_t step = 0; step < seeds.size(); ++step) {
                const std::size_t i = (step + t) % seeds.size();
                got[t][i] = session.grow(seeds[i]);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) {
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            EXPECT_EQ(got[t][i], serial[i]) << "thread " << t << " seed " << seeds[i];
        }
    }
}
