#include "quorlane/segmentation.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>

#include "quorlane/chunk_grower.hpp"
#include "quorlane/chunking.hpp"
#include "quorlane/leftovers.hpp"
#include "quorlane/point_normals.hpp"
#include "quorlane/reconciliation.hpp"
#include "quorlane/seed_gate.hpp"
#include "quorlane/worker_threads.hpp"

namespace quorlane {

using planekit::PointCloud;

void print_stage_line(const std::string& line) { std::cout << line << std::endl; }

namespace {

/// What the assembly needs of a finished chunk; the chunk's working state is
/// gone by then.
struct ChunkOutcome {
    std::vector<RegionPlane> planes;             // by local region index
    std::vector<std::int32_t> core_region;       // per core point: local region or -1
    std::vector<HaloPlacement> halo_placements;  // regions as local indices
};

/// Walks the chunk's members beside its core (both ascending): on_core(j,
/// region) for core point j, on_halo(point, region) for every halo point in a
/// region.
template <class OnCore, class OnHalo>
void walk_placements(const Chunk& chunk, const ChunkWorkspace& workspace, OnCore&& on_core,
                     OnHalo&& on_halo) {
    std::size_t j = 0;
    for (std::uint32_t l = 0; l < chunk.members.size(); ++l) {
        const std::uint32_t point = chunk.members[l];
        const std::uint32_t region = workspace.region_of[l];
        if (j < chunk.core.size() && chunk.core[j] == point) {
            on_core(j++, region);
        } else if (region != kNoRegion) {
            on_halo(point, region);
        }
    }
}

/// Splits the chunk's placements into those of its core points and those of
/// its halo points.
ChunkOutcome summarise_chunk(const Chunk& chunk, const ChunkWorkspace& workspace,
                             const std::vector<GrownRegion>& regions) {
    ChunkOutcome out;
    out.planes.reserve(regions.size());
    for (const GrownRegion& r : regions) out.planes.push_back({r.centroid, r.normal});
    out.core_region.resize(chunk.core.size());
    // The halo placements are what the chunk stage holds per copy once the
    // member lists are gone: counted first, so that the list is sized exactly.
    std::size_t halo_placed = 0;
    walk_placements(
        chunk, workspace,
        [&](std::size_t j, std::uint32_t region) {
            out.core_region[j] = region == kNoRegion ? -1 : static_cast<std::int32_t>(region);
        },
        [&](std::uint32_t, std::uint32_t) { ++halo_placed; });
    out.halo_placements.reserve(halo_placed);
    walk_placements(
        chunk, workspace, [](std::size_t, std::uint32_t) {},
        [&](std::uint32_t point, std::uint32_t region) {
            out.halo_placements.push_back({point, region});
        });
    return out;
}

/// One worker of the chunk stage, with the buffers it reuses from chunk to
/// chunk. A chunk's result goes to the chunk's own slot; the stage-3 line and
/// the progress row follow only a chunk that finished without an error.
class ChunkWorker {
  public:
    ChunkWorker(const SegmentationSetup& setup, const std::vector<planekit::Vec3f>& normals,
                std::vector<Chunk>& chunks, std::vector<ChunkOutcome>& outcomes,
                std::atomic<std::size_t>& completed, std::mutex& output_mutex)
        : setup_(setup),
          normals_(normals),
          chunks_(chunks),
          outcomes_(outcomes),
          completed_(completed),
          output_mutex_(output_mutex) {
        // The seed generator is this module's thread-local data, which the C
        // library allocates when a thread first uses it and cannot fail
        // gracefully (it ends the process). Touched here, as the worker
        // starts, it is taken from the room the chunk plan counted for the
        // thread, not from whatever the chunks leave.
        seed_generator();
    }

    void operator()(std::size_t k) {
        Chunk& chunk = chunks_[k];
        const PointCloud& cloud = setup_.cloud;
        const QuorlaneParams& params = setup_.params;
        workspace_.load(chunk.members, normals_);
        GrowProgress progress;
        if (setup_.progress != nullptr) progress = ChunkProgressRecorder(setup_.progress, k);
        std::vector<GrownRegion> regions =
            grow_regions_in_chunk(cloud, setup_.tree, params, progress, workspace_, scratch_);
        if (setup_.local_reassign) {
            to_cloud_indices(workspace_, workspace_.pool.items(), scratch_.free_points);
            ChunkRegionBook book(workspace_, regions);
            reassign_leftovers(cloud, setup_.tree, book, scratch_.free_points, params, nullptr,
                               false, scratch_.leftovers);
        }
        outcomes_[k] = summarise_chunk(chunk, workspace_, regions);
        std::vector<std::uint32_t>().swap(chunk.members);  // only the core is needed later

        const std::size_t n = chunks_.size();
        const std::size_t c = ++completed_;
        if (c == 1 || c == n || c % std::max<std::size_t>(n / 10, 1) == 0) {
            std::lock_guard<std::mutex> lock(output_mutex_);
            print_stage_line("[quorlane] Stage 3/6: segmented chunks " + std::to_string(c) + "/" +
                             std::to_string(n));
        }
        finish_chunk(setup_.progress, k);
    }

  private:
    const SegmentationSetup& setup_;
    const std::vector<planekit::Vec3f>& normals_;
    std::vector<Chunk>& chunks_;
    std::vector<ChunkOutcome>& outcomes_;
    std::atomic<std::size_t>& completed_;
    std::mutex& output_mutex_;
    ChunkWorkspace workspace_;
    GrowerScratch scratch_;
};

void advance_progress(ProgressState* progress) {
    if (progress != nullptr) planekit::progress::add_done(*progress, 1);
}

}  // namespace

SegmentationResult segment_cloud(const SegmentationSetup& setup) {
    const PointCloud& cloud = setup.cloud;
    const std::size_t num_points = cloud.points.size();
    if (setup.compute_normals) {
        print_stage_line("[quorlane] Stage 1/6: normals will be computed inside chunk workers...");
    }

    ChunkStageBudget budget;
    budget.workers = setup.max_workers;
    budget.min_region_size = setup.params.tau;
    ChunkStagePlan plan = plan_chunk_stage(cloud, setup.chunking, setup.params.epsilon, budget);
    std::vector<Chunk>& chunks = plan.chunks;
    print_stage_line("[quorlane] Stage 2/6: chunking prepared with " +
                     std::to_string(chunks.size()) + " chunk(s)" +
                     (setup.chunking.enabled ? "" : " (chunking disabled)"));
    if (chunks.empty()) chunks.push_back(Chunk{});  // only an empty cloud has no chunk
    const std::size_t num_chunks = chunks.size();
    if (setup.progress != nullptr) {
        reset(*setup.progress, static_cast<std::int64_t>(num_chunks) + 4);
        set_num_chunks(*setup.progress, num_chunks);
    }

    // The chunk stage: normals first (in "compute" mode), then the chunks,
    // each on no more threads than the plan found room for.
    std::vector<planekit::Vec3f> computed_normals;
    if (setup.compute_normals) {
        computed_normals =
            compute_point_normals(cloud, setup.tree, setup.params.epsilon, plan.workers);
    }
    const std::vector<planekit::Vec3f>& normals =
        setup.compute_normals ? computed_normals : cloud.normals;
    std::vector<ChunkOutcome> outcomes(num_chunks);
    std::atomic<std::size_t> completed{0};
    std::mutex output_mutex;
    run_tasks(num_chunks, plan.workers, [&]() -> TaskRunner {
        // Held through a shared pointer: a TaskRunner must be copyable.
        auto worker = std::make_shared<ChunkWorker>(setup, normals, chunks, outcomes, completed,
                                                    output_mutex);
        return [worker](std::size_t k) { (*worker)(k); };
    });
    computed_normals = {};

    // Assembly: chunk k's regions get the next global indices; a point's label
    // comes only from the chunk whose core holds it.
    SegmentationResult result;
    result.num_chunks = num_chunks;
    result.labels.assign(num_points, -1);
    std::vector<RegionPlane> planes;
    std::vector<HaloPlacement> halo_placements;
    std::size_t num_planes = 0, num_placements = 0;
    for (const ChunkOutcome& outcome : outcomes) {
        num_planes += outcome.planes.size();
        num_placements += outcome.halo_placements.size();
    }
    planes.reserve(num_planes);
    halo_placements.reserve(num_placements);
    for (std::size_t k = 0; k < num_chunks; ++k) {
        ChunkOutcome& outcome = outcomes[k];
        require_int32_labels(planes.size() + outcome.planes.size());
        const auto base = static_cast<std::int32_t>(planes.size());
        planes.insert(planes.end(), outcome.planes.begin(), outcome.planes.end());
        const std::vector<std::uint32_t>& core = chunks[k].core;
        for (std::size_t i = 0; i < core.size(); ++i) {
            const std::int32_t local = outcome.core_region[i];
            result.labels[core[i]] = local >= 0 ? base + local : -1;
        }
        for (const HaloPlacement& h : outcome.halo_placements) {
            halo_placements.push_back({h.point, static_cast<std::uint32_t>(base) + h.region});
        }
        outcome = ChunkOutcome{};
    }
    chunks = {};
    outcomes = {};
    result.num_regions_pre_merge = planes.size();
    advance_progress(setup.progress);

    print_stage_line(std::string("[quorlane] Stage 4/6: reconciliation ") +
                     (setup.merge.enabled ? "enabled" : "disabled"));
    std::vector<GrownRegion> regions =
        reconcile_chunk_regions(planes, std::move(halo_placements), result.labels, setup.merge,
                                setup.params.epsilon, cloud);
    result.num_regions_post_merge = regions.size();
    advance_progress(setup.progress);

    print_stage_line(std::string("[quorlane] Stage 5/6: global leftover reassignment ") +
                     (setup.global_reassign ? "enabled" : "disabled"));
    if (setup.global_reassign) {
        std::vector<std::uint32_t> unassigned;
        for (std::uint32_t j = 0; j < num_points; ++j) {
            if (result.labels[j] < 0) unassigned.push_back(j);
        }
        LabelRegionBook book(result.labels, regions);
        LeftoverScratch scratch;
        reassign_leftovers(cloud, setup.tree, book, unassigned, setup.params, &result.labels, true,
                           scratch);
    }
    if (setup.progress != nullptr) {
        planekit::progress::add_done(*setup.progress, 1);
        planekit::progress::store_done(*setup.progress, planekit::progress::total(*setup.progress));
    }
    result.num_unassigned = static_cast<std::size_t>(std::count_if(
        result.labels.begin(), result.labels.end(), [](std::int32_t l) { return l < 0; }));
    return result;
}

}  // namespace quorlane
