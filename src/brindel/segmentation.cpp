/*
 * Runs the normals stage and then plane extraction for one cloud. The optional progress record is
 * passed to extraction both as its progress callback and as its stop check.
 */
#include "brindel/segmentation.hpp"

#include <iostream>

namespace brindel {

BrindelResult run_plane_segmentation(PointCloud& cloud, const PointCloudKDTree& tree,
                                     const BrindelParams& params, NormalSource source,
                                     ProgressState* progress) {
    const bool compute = source == NormalSource::kCompute;
    std::cout << (compute ? "[brindel] Computing normals..."
                          : "[brindel] Using provided normals...")
              << std::endl;
    // Only the stage and the remaining count are set; `done` stays 0, and the cancel flag is not
    // consulted here.
    if (progress != nullptr) {
        BrindelRuntime snapshot;
        snapshot.stage = compute ? "Computing normals..." : "Using provided normals...";
        snapshot.active_points_remaining = cloud.points.size();
        update_from_runtime(*progress, snapshot);
    }
    // `epsilon` is passed as the radius value, which the normals code compares with squared
    // distances.
    if (compute) estimate_normals(cloud, cloud.normals, tree, params.epsilon);
    // The recorder keeps a reference to the local `progress` parameter, so it must not outlive
    // this call; the stop lambda copies the pointer instead.
    const RansacProgressRecorder recorder(progress);
    const StopRequested stop_requested = [progress] {
        return progress != nullptr && planekit::progress::cancelled(*progress);
    };
    return extract_planes(cloud, tree, params, RansacCallback(recorder), stop_requested);
}

}  // namespace brindel
