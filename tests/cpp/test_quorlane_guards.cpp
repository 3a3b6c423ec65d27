// Guards of region growing that Python cannot reach: int32 labels that would
// wrap need more than 2^31 regions; the memory a process may still take, read
// from cgroup trees that stand in for a container's; chunk grids refused for
// a given headroom.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "quorlane/chunking.hpp"
#include "quorlane/grown_region.hpp"
#include "quorlane/leftovers.hpp"
#include "quorlane/memory_headroom.hpp"

using namespace quorlane;

TEST(QuorlaneLabelGuard, RegionCountsBeyondInt32AreRefused) {
    EXPECT_NO_THROW(require_int32_labels(0));
    EXPECT_NO_THROW(require_int32_labels(std::uint64_t{1} << 31));  // labels 0 .. 2^31 - 1
    try {
        require_int32_labels((std::uint64_t{1} << 31) + 1);
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()),
                  "more than 2147483648 regions do not fit int32 labels");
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
    EXPECT_THROW(reassign_leftovers(cloud, tree, book, {1}, params, &labels, true, scratch),
                 std::runtime_error);
    EXPECT_EQ(labels[1], -1);

    // One label lower, the fresh label is the largest int32 value itself.
    labels = {std::numeric_limits<std::int32_t>::max() - 1, -1};
    reassign_leftovers(cloud, tree, book, {1}, params, &labels, true, scratch);
    EXPECT_EQ(labels[1], std::numeric_limits<std::int32_t>::max());
}

namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

/// A scratch directory that stands for "/" in cgroup_memory_headroom.
class FakeRoot {
  public:
    FakeRoot() {
        dir_ = std::filesystem::temp_directory_path() /
               ("planekit-cgroup-" +
                std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
    }
    ~FakeRoot() { std::filesystem::remove_all(dir_); }
    void write(const std::string& path, const std::string& text) const {
        const std::filesystem::path file = dir_ / path.substr(1);
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    std::string root() const { return dir_.string(); }

  private:
    std::filesystem::path dir_;
};

std::string bytes(std::uint64_t mib) { return std::to_string(mib * kMiB) + "\n"; }

}  // namespace

TEST(MemoryHeadroom, CgroupV2LimitsAtEveryLevelLessTheirWorkingSet) {
    FakeRoot fs;
    fs.write("/proc/self/mountinfo",
             "22 1 259:1 / / rw,relatime - ext4 /dev/root rw\n"
             "35 22 0:30 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n");
    fs.write("/proc/self/cgroup", "0::/user.slice/app.scope\n");
    EXPECT_EQ(cgroup_memory_headroom(fs.root()), kNoMemoryLimit);  // no limit files yet

    // The slice may hold 4096 MiB and holds 1024, 256 of them inactive cache.
    fs.write("/sys/fs/cgroup/user.slice/memory.max", bytes(4096));
    fs.write("/sys/fs/cgroup/user.slice/memory.current", bytes(1024));
    fs.write("/sys/fs/cgroup/user.slice/memory.stat",
             "anon 100\nactive_file 5\ninactive_file " + std::to_string(256 * kMiB) + "\n");
    fs.write("/sys/fs/cgroup/user.slice/app.scope/memory.max", "max\n");
    fs.write("/sys/fs/cgroup/user.slice/app.scope/memory.current", bytes(900));
    EXPECT_EQ(cgroup_memory_headroom(fs.root()), (4096 - 768) * kMiB);

    // The process's own group is tighter: 2048 MiB, 1536 in use.
    fs.write("/sys/fs/cgroup/user.slice/app.scope/memory.max", bytes(2048));
    fs.write("/sys/fs/cgroup/user.slice/app.scope/memory.current", bytes(1536));
    EXPECT_EQ(cgroup_memory_headroom(fs.root()), 512 * kMiB);

    // Over its limit (usage may pass it briefly): nothing is left.
    fs.write("/sys/fs/cgroup/user.slice/app.scope/memory.current", bytes(3000));
    EXPECT_EQ(cgroup_memory_headroom(fs.root()), 0u);
}

TEST(MemoryHeadroom, CgroupV1SeenFromInsideAContainer) {
    // The memory hierarchy is mounted at the container's own group, under a
    // path with a blank; /proc/self/cgroup names the group by its host path,
    // which the mount shows at its mount point. A v2 hierarchy without a
    // memory limit sits beside it.
    FakeRoot fs;
    fs.write("/proc/self/mountinfo",
             "22 1 259:1 / / rw - overlay overlay rw\n"
             "36 32 0:33 /docker/abc /sys/fs/cgroup/mem\\040ory rw,relatime shared:5 - cgroup "
             "cgroup rw,memory\n"
             "37 32 0:34 /docker/abc /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
             "42 32 0:39 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n");
    fs.write("/proc/self/cgroup", "5:cpu:/docker/abc\n4:memory:/docker/abc\n0::/\n");
    fs.write("/sys/fs/cgroup/mem ory/memory.limit_in_bytes", bytes(1024));
    fs.write("/sys/fs/cgroup/mem ory/memory.usage_in_bytes", bytes(300));
    fs.write("/sys/fs/cgroup/mem ory/memory.stat",
             "cache 1\ninactive_file 7\ntotal_inactive_file " + std::to_string(100 * kMiB) + "\n");
    fs.write("/sys/fs/cgroup/cpu/memory.limit_in_bytes", bytes(1));  // not a memory hierarchy
    fs.write("/sys/fs/cgroup/unified/memory.current", bytes(5000));
    EXPECT_EQ(cgroup_memory_headroom(fs.root()), (1024 - 200) * kMiB);

    // A v1 limit that means "none" (the page counter's maximum) is no limit.
    fs.write("/sys/fs/cgroup/mem ory/memory.limit_in_bytes", "9223372036854771712\n");
    EXPECT_GT(cgroup_memory_headroom(fs.root()), std::uint64_t{1} << 62);
}

namespace {

/// A 30 x 30 plane with 400 more points strewn over it (fixed seed), in
/// 10 x 10 x 10 cells under a halo of 0.09: 1000 chunks, about 78 copies per
/// point.
struct FineGrid {
    planekit::PointCloud cloud;
    ChunkingConfig fine;
    ChunkingConfig whole;
    ChunkingConfig automatic;  // the default target: one chunk of every point
    ChunkingConfig coarse;     // 10 x 10 x 1: fewer cells than points
    ChunkStageBudget budget;

    FineGrid() {
        for (int i = 0; i < 30; ++i) {
            for (int j = 0; j < 30; ++j) cloud.points.push_back({i * 0.03f, j * 0.03f, 0.0f});
        }
        std::mt19937 gen(3);
        std::uniform_real_distribution<float> across(0.0f, 0.87f);
        for (int i = 0; i < 400; ++i) cloud.points.push_back({across(gen), across(gen), 0.0f});
        fine.mode = "explicit";
        fine.chunk_x = fine.chunk_y = fine.chunk_z = 10;
        whole.enabled = false;
        coarse.mode = "explicit";
        coarse.chunk_x = coarse.chunk_y = 10;
        budget.workers = 8;
        budget.min_region_size = 80;
        budget.headroom = {kNoMemoryLimit, kNoMemoryLimit, kNoMemoryLimit};
        budget.thread = {10 * kMiB, 20 * kMiB};
        budget.idle_arenas = 0;
    }

    std::size_t workers() { return plan_chunk_stage(cloud, fine, 0.03f, budget).workers; }

    std::string refusal(const ChunkingConfig& chunking) {
        try {
            plan_chunk_stage(cloud, chunking, 0.03f, budget);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    }

    /// The least resident headroom under which `chunking` gets `w` workers.
    std::uint64_t least_resident_for(const ChunkingConfig& chunking, std::size_t w) {
        std::uint64_t lo = 0, hi = 64 * kMiB;  // lo too little, hi enough
        while (hi - lo > 1) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            budget.headroom.resident = mid;
            const bool enough = refusal(chunking).empty() &&
                                plan_chunk_stage(cloud, chunking, 0.03f, budget).workers >= w;
            (enough ? hi : lo) = mid;
        }
        budget.headroom.resident = kNoMemoryLimit;
        return hi;
    }
};

}  // namespace

TEST(ChunkStageGuard, GrowsFewerChunksAtOnceBeforeRefusing) {
    FineGrid g;
    EXPECT_EQ(g.workers(), 8u);
    const std::vector<Chunk> chunks = plan_chunk_stage(g.cloud, g.fine, 0.03f, g.budget).chunks;
    ASSERT_EQ(chunks.size(), 1000u);

    // The stage's data is about 2 MiB. Every worker beyond the calling thread
    // maps 10 MiB of stack and thread-local data, and, with no idle arena, a
    // 20 MiB arena, plus one more arena for the first, doubled mapping of a
    // new arena.
    g.budget.headroom.address_space = 5 * kMiB;
    EXPECT_EQ(g.workers(), 1u);  // the calling thread alone starts no thread
    g.budget.headroom.address_space = 60 * kMiB;
    EXPECT_EQ(g.workers(), 2u);  // 2 + 10 + 2 * 20
    g.budget.idle_arenas = 8;    // threads that take idle arenas map none
    EXPECT_EQ(g.workers(), 6u);  // 2 + 5 * 10
    g.budget.headroom = {kNoMemoryLimit, kNoMemoryLimit, 25 * kMiB};
    EXPECT_EQ(g.workers(), 3u);  // the data limit counts stacks, never arena reserves
    g.budget.headroom.data = kNoMemoryLimit;

    // On the resident side, one more worker costs the working set of one
    // more chunk grown at once: 128 bytes per member of the next largest.
    std::vector<std::uint64_t> sizes;
    for (const Chunk& c : plan_chunk_stage(g.cloud, g.coarse, 0.03f, g.budget).chunks) {
        sizes.push_back(c.members.size());
    }
    std::sort(sizes.rbegin(), sizes.rend());
    ASSERT_GT(sizes[1], sizes[7]);
    const std::uint64_t coarse_one = g.least_resident_for(g.coarse, 1);
    EXPECT_EQ(g.least_resident_for(g.coarse, 2) - coarse_one, 128 * sizes[1]);
    EXPECT_EQ(g.least_resident_for(g.coarse, 8) - coarse_one,
              128 * (sizes[1] + sizes[2] + sizes[3] + sizes[4] + sizes[5] + sizes[6] + sizes[7]));
    const std::uint64_t one = g.least_resident_for(g.fine, 1);

    // The same chunks whatever the workers.
    g.budget.headroom.resident = one;
    const ChunkStagePlan tight = plan_chunk_stage(g.cloud, g.fine, 0.03f, g.budget);
    EXPECT_EQ(tight.workers, 1u);
    ASSERT_EQ(tight.chunks.size(), chunks.size());
    for (std::size_t k = 0; k < chunks.size(); ++k) {
        EXPECT_EQ(tight.chunks[k].members, chunks[k].members);
        EXPECT_EQ(tight.chunks[k].core, chunks[k].core);
    }
}

TEST(ChunkStageGuard, RefusesOnlyWhatOneWorkerCannotHoldAndNamesWhy) {
    FineGrid g;
    const std::uint64_t one = g.least_resident_for(g.fine, 1);

    // 2 MiB hold the cloud as one chunk (about 0.2 MiB) but not the fine
    // grid's copies (24 bytes each, 1.6 MiB, besides its chunks and working
    // sets): a grid of the caller's is too fine.
    g.budget.headroom.resident = 2 * kMiB;
    ASSERT_LT(g.budget.headroom.resident, one);
    const std::string too_fine =
        "chunking grid too fine for its halo: its chunks would take more than the 2 MiB of "
        "memory this process can still get; use fewer chunks or a smaller overlap_factor";
    EXPECT_EQ(g.refusal(g.fine), too_fine);
    EXPECT_EQ(g.refusal(g.whole), "");
    EXPECT_EQ(g.refusal(g.automatic), "");

    // A grid the caller did not choose is never blamed: automatic chunks are
    // refused by what they need grown one at a time, and only a target of
    // the caller's own makes them the caller's grid.
    ChunkingConfig automatic_fine;
    automatic_fine.target_points_per_chunk = 1;
    const std::uint64_t need = g.least_resident_for(automatic_fine, 1);
    g.budget.headroom.resident = need - 1;
    const std::string room = std::to_string((need - 1) >> 20) + " MiB";
    EXPECT_EQ(g.refusal(automatic_fine),
              "not enough memory to segment this cloud: its chunks grown one at a time need " +
                  std::to_string((need + kMiB - 1) >> 20) + " MiB, this process can still get " +
                  room);
    ChunkingConfig given_target = automatic_fine;
    given_target.target_given = true;
    EXPECT_EQ(g.refusal(given_target),
              "chunking grid too fine for its halo: its chunks would take more than the " + room +
                  " of memory this process can still get; use fewer chunks or a smaller "
                  "overlap_factor");

    // 100 KiB: not even one chunk of every point fits. The need is rounded
    // up, the headroom down.
    g.budget.headroom.resident = 100 << 10;
    EXPECT_EQ(g.refusal(g.fine),
              "not enough memory to segment this cloud: even as one chunk it needs 1 MiB, "
              "this process can still get 0 MiB");
    EXPECT_EQ(g.refusal(g.whole),
              "not enough memory to segment this cloud: as one chunk it needs 1 MiB, this "
              "process can still get 0 MiB");

    // The side that refuses names the headroom: here the address space, where
    // one worker maps no thread of its own.
    g.budget.headroom = {kNoMemoryLimit, 2 * kMiB, kNoMemoryLimit};
    EXPECT_EQ(g.refusal(g.fine), too_fine);
    g.budget.headroom.address_space = one;
    EXPECT_EQ(g.refusal(g.fine), "");
    EXPECT_EQ(g.workers(), 1u);
}
