// Plane RANSAC with a cancel and progress reads from another std::thread while
// the extraction runs. Built for ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "brindel/segmentation.hpp"
#include "common/stage_text.hpp"
#include "thread_test_support.hpp"

using namespace brindel;
namespace pk = planekit::progress;

namespace {

/// Five separate patches: five planes, found one after another.
struct PatchScene {
    PointCloud cloud;
    PointCloudKDTree tree;
    PatchScene() : cloud{thread_test::plane_patches(5, 24, 0.04f), {}}, tree(make_tree(cloud)) {}
    static PointCloudKDTree make_tree(const PointCloud& c) { return planekit::make_kdtree(c); }
};

BrindelParams patch_params() {
    BrindelParams p;
    p.min_points = 200;
    p.cluster_epsilon = 0.01f;  // squared: points 0.1 apart are connected
    p.seed = 5;
    return p;
}

bool same_plane(const BrindelPlane& a, const BrindelPlane& b) {
    return a.indices == b.indices && std::memcmp(a.centroid.data(), b.centroid.data(), 12) == 0 &&
           std::memcmp(a.normal.data(), b.normal.data(), 12) == 0 &&
           std::memcmp(&a.d, &b.d, sizeof(float)) == 0;
}

}  // namespace

TEST(RansacThreads, CancelFromAnotherThreadKeepsAPrefixOfTheFullRun) {
    PatchScene full_scene;
    const BrindelResult full = run_plane_segmentation(
        full_scene.cloud, full_scene.tree, patch_params(), NormalSource::kCompute, nullptr);
    ASSERT_EQ(full.planes.size(), 5u);

    // The watcher reads the record under its mutex (so the extraction waits
    // at its next report meanwhile) and asks for a stop while at least two
    // planes remain to be found: whichever report comes next answers "stop"
    // (a report that accepts a plane keeps it), so the run ends short.
    PatchScene scene;
    ProgressState progress;
    bool requested = false;
    std::int64_t planes_when_requested = 0;
    thread_test::Poller watcher([&] {
        std::lock_guard<std::mutex> lock(progress.mutex);
        if (progress.stage == "Done") return false;
        const std::int64_t found = progress.planes_found;
        if (found >= 1 && found <= 3) {
            pk::request_cancel(progress);
            requested = true;
            planes_when_requested = found;
            return false;
        }
        return true;
    });
    const BrindelResult cut = run_plane_segmentation(scene.cloud, scene.tree, patch_params(),
                                                     NormalSource::kCompute, &progress);
    watcher.stop();

    // Unless the watcher came too late, the run stopped early; either way the
    // planes it kept are the full run's first planes, bit for bit.
    EXPECT_EQ(cut.cancelled, requested);
    if (requested) {
        EXPECT_GE(static_cast<std::int64_t>(cut.planes.size()), planes_when_requested);
        EXPECT_LT(cut.planes.size(), full.planes.size());
    } else {
        EXPECT_EQ(cut.planes.size(), full.planes.size());
    }
    std::uint64_t assigned = 0;
    for (std::size_t k = 0; k < cut.planes.size(); ++k) {
        EXPECT_TRUE(same_plane(cut.planes[k], full.planes[k])) << "plane " << k;
        assigned += cut.planes[k].indices.size();
    }
    const auto kept = static_cast<std::int32_t>(cut.planes.size());
    for (std::size_t i = 0; i < cut.labels.size(); ++i) {
        ASSERT_EQ(cut.labels[i], full.labels[i] < kept ? full.labels[i] : -1) << i;
    }
    // The record holds the last report that was published.
    EXPECT_EQ(pk::cancelled(progress), requested);
    EXPECT_EQ(brindel::planes_found(progress), kept);
    EXPECT_EQ(pk::done(progress),
              requested ? static_cast<std::int64_t>(assigned) : pk::total(progress));
    EXPECT_EQ(planekit::copy_stage(progress) == "Done", !requested);
}
