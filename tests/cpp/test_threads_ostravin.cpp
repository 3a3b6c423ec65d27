// Region merging with a cancel and stage reads from another std::thread while
// the merge runs. Built for ThreadSanitizer as well.

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "common/stage_text.hpp"
#include "ostravin/region_merge.hpp"
#include "thread_test_support.hpp"

using namespace ostravin;
namespace pk = planekit::progress;

namespace {

const char* const kStages[] = {"Computing region geometry...", "Building adjacency graph...",
                               "Merging compatible planar regions...", "Writing merged labels...",
                               "Done"};

}  // namespace

TEST(MergeThreads, CancelFromAnotherThreadStopsAtTheNextCheck) {
    // Four patches, each over-segmented into strips of 600 points: the full
    // merge joins the strips of each patch.
    constexpr int kSide = 60;
    planekit::PointCloud cloud;
    cloud.points = thread_test::plane_patches(4, kSide, 0.02f);
    std::vector<std::int32_t> labels(cloud.points.size());
    for (std::size_t i = 0; i < labels.size(); ++i) labels[i] = static_cast<std::int32_t>(i / 600);
    const OstravinResult full = merge_regions(cloud, labels, OstravinParams{}, nullptr);
    ASSERT_EQ(full.num_output_regions, 4);

    // The watcher reads the stage under the record's mutex (so the merge waits
    // at its next stage change meanwhile) and asks for a stop while the merge
    // is still before its last cancellation check.
    OstravinProgressState progress;
    bool requested = false;
    thread_test::Poller watcher([&] {
        std::lock_guard<std::mutex> lock(progress.mutex);
        if (progress.stage == kStages[0] || progress.stage == kStages[1]) {
            pk::request_cancel(progress);
            requested = true;
            return false;
        }
        return progress.stage == "Idle";
    });
    const OstravinResult cut = merge_regions(cloud, labels, OstravinParams{}, &progress);
    watcher.stop();

    EXPECT_EQ(cut.cancelled, requested);
    EXPECT_EQ(pk::cancelled(progress), requested);
    const std::int64_t stage = pk::done(progress);
    ASSERT_GE(stage, 0);
    ASSERT_LE(stage, 4);
    EXPECT_EQ(planekit::copy_stage(progress), kStages[stage]);
    if (requested) {
        EXPECT_LE(stage, 2);  // caught at the latest by the check before the relabelling
        EXPECT_EQ(cut.labels, labels);
        EXPECT_EQ(cut.num_output_regions, 0);
        EXPECT_EQ(cut.num_input_regions, full.num_input_regions);
    } else {
        EXPECT_EQ(stage, 4);
        EXPECT_EQ(cut.labels, full.labels);
    }
}
