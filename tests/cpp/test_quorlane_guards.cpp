// Guards of region growing that Python cannot reach: int32 labels that would
// wrap need more than 2^31 regions; the memory a process may still take, read
// from cgroup trees that stand in for a container's; chunk grids refused for
// a given headroom.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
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

TEST(ChunkStageGuard, RefusesByEachHeadroomWithTheCauseNamed) {
    // A 30 x 30 plane in 10 x 10 x 10 cells under a halo of 0.09: 70,560
    // copies, about 78 per point.
    planekit::PointCloud cloud;
    for (int i = 0; i < 30; ++i) {
        for (int j = 0; j < 30; ++j) cloud.points.push_back({i * 0.03f, j * 0.03f, 0.0f});
    }
    ChunkingConfig fine;
    fine.mode = "explicit";
    fine.chunk_x = fine.chunk_y = fine.chunk_z = 10;
    ChunkingConfig whole;
    whole.enabled = false;

    ChunkStageBudget budget;
    budget.workers = 2;
    budget.min_region_size = 80;
    budget.headroom = {kNoMemoryLimit, kNoMemoryLimit};
    EXPECT_EQ(build_chunks(cloud, fine, 0.03f, budget).size(), 1000u);

    const auto message = [&](const ChunkingConfig& chunking) -> std::string {
        try {
            build_chunks(cloud, chunking, 0.03f, budget);
        } catch (const std::runtime_error& error) {
            return error.what();
        }
        return "";
    };
    // 2 MiB hold the cloud as one chunk (about 0.2 MiB) but not the fine grid's
    // copies (24 bytes each, 1.6 MiB, besides its chunks and working sets).
    budget.headroom.resident = 2 * kMiB;
    EXPECT_EQ(message(whole), "");
    EXPECT_EQ(message(fine),
              "chunking grid too fine for its halo: its chunks would take more than the 2 MiB "
              "of memory this process can still get; use fewer chunks or a smaller "
              "overlap_factor");
    budget.headroom.resident = 64 << 10;
    EXPECT_EQ(message(fine),
              "not enough memory to segment this cloud: even as one chunk it would take more "
              "than the 0 MiB of memory this process can still get");

    // Under an address-space limit every chunk thread also reserves its stack
    // and malloc arena: room for the data but not for two threads is refused.
    budget.headroom = {kNoMemoryLimit, kThreadAddressSpace + 4 * kMiB};
    EXPECT_EQ(message(whole), "");
    EXPECT_NE(message(fine).find("too fine for its halo"), std::string::npos);
    budget.workers = 1;
    EXPECT_EQ(message(fine), "");
}
