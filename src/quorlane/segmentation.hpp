#pragma once
/// The segmentation driver: chunks grown on worker threads, their regions
/// assembled into one numbering, reconciled across chunk borders, leftovers
/// reassigned, one label per point.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/point_cloud.hpp"
#include "quorlane/params.hpp"
#include "quorlane/progress.hpp"
#include "quorlane/worker_threads.hpp"

namespace quorlane {

/// Everything the computation needs, prepared with the interpreter lock held.
struct SegmentationSetup {
    const planekit::PointCloud& cloud;  // points; normals too unless compute_normals
    const planekit::PointCloudKDTree& tree;
    QuorlaneParams params;
    ChunkingConfig chunking;
    MergeConfig merge;
    bool compute_normals = true;
    bool local_reassign = true;
    bool global_reassign = true;
    ProgressState* progress = nullptr;  // borrowed; may be null
    /// Workers of the chunk stage, at most (the calling thread counts as
    /// one); fewer when the memory this process can still get holds fewer.
    std::size_t max_workers = hardware_workers();
};

struct SegmentationResult {
    std::vector<std::int32_t> labels;  // one per point, -1 for unassigned
    std::size_t num_chunks = 0;
    std::size_t num_regions_pre_merge = 0;
    std::size_t num_regions_post_merge = 0;
    std::size_t num_unassigned = 0;
};

/// Writes one stage line (a newline added) to standard output and flushes.
void print_stage_line(const std::string& line);

/// Stages 1 (in "compute" mode) to 5 of a segmentation: cuts the cloud into
/// chunks, grows every chunk on a bounded set of worker threads (normals,
/// growth, absorption and, with `local_reassign`, the chunk's leftover
/// reassignment), then assembles, reconciles and, with `global_reassign`,
/// reassigns the leftovers of the whole cloud. Reports into `progress` (reset
/// to chunks + 4 before the workers start; one unit per finished chunk and per
/// later stage). Touches no Python object: run it with the interpreter lock
/// released. The first exception of any chunk (first in time) is rethrown
/// once every worker has been joined.
SegmentationResult segment_cloud(const SegmentationSetup& setup);

}  // namespace quorlane
