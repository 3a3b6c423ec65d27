#pragma once
/// Cutting the cloud into overlapping chunks: a regular grid of cells over the
/// cloud's box, each point the core point of one cell, and each cell's chunk
/// also holding the points whose halo box reaches into it, so that a region
/// crossing a border is seen from both sides.

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "quorlane/flat_maps.hpp"
#include "quorlane/memory_headroom.hpp"
#include "quorlane/params.hpp"
#include "quorlane/worker_threads.hpp"

namespace quorlane {

/// One chunk: the cell it stands for and its points (indices into the cloud).
struct Chunk {
    CellKey cell;                        // (ix, iy, iz); chunks are ordered by it
    std::vector<std::uint32_t> core;     // points whose own cell this is, ascending
    std::vector<std::uint32_t> members;  // core plus halo points, ascending
};

struct ChunkGrid {
    std::uint64_t gx = 1;
    std::uint64_t gy = 1;
    std::uint64_t gz = 1;
};

/// What the chunk stage may take and what bounds its working sets.
/// Default-constructed, it describes this process now.
struct ChunkStageBudget {
    MemoryHeadroom headroom = process_memory_headroom();
    std::uint64_t workers = hardware_workers();        // workers, the calling thread included
    ThreadMapping thread = thread_mapping();           // what each worker thread maps as it starts
    std::uint64_t idle_arenas = idle_malloc_arenas();  // arenas that new threads take unmapped
    std::uint64_t min_region_size = 3;  // `tau`: a chunk holds at most copies/tau regions
};

/// The chunks of a cloud and how many threads may run the chunk stage.
struct ChunkStagePlan {
    std::vector<Chunk> chunks;
    /// Workers of the stage, the calling thread included: the most (up to
    /// the budget's workers) whose working sets and thread mappings fit the
    /// budget's headroom; at least 1. The normals pass runs on all of them,
    /// the chunks on no more than one per chunk.
    std::size_t workers = 1;
};

/// The automatic grid for `n` points and `target` points per chunk (>= 1) over
/// a box of the given extent: starting from 1 x 1 x 1, the axis with the
/// largest cells is split (ties to x, then y, then z) until the grid has at
/// least ceil(n / target) cells. Extents below 0.001 (and NaN) count as 0.001.
ChunkGrid choose_chunk_grid(std::uint64_t n, std::uint64_t target, const float extent[3]);

/// The number of chunk memberships (core and halo together, so the sum of
/// every chunk's `members` size) that build_chunks would create, counted
/// without building anything and saturating at UINT64_MAX. Reads the cloud
/// only.
std::uint64_t count_chunk_copies(const planekit::PointCloud& cloud, const ChunkingConfig& chunking,
                                 float epsilon);

/// The chunks of `cloud`, ordered by cell (x, then y, then z index), and the
/// number of threads that may grow them at the same time. The halo is
/// `epsilon` * `overlap_factor`. Cells reached by no point have no chunk; a
/// cell reached only by halos has an empty core. An empty cloud gives no
/// chunks.
///
/// Before anything is allocated for the chunks, their copies are counted
/// exactly (and for a grid of no more cells than points, every chunk's size),
/// and the chunk stage's peak memory is bounded from them for each number of
/// workers: the chunks grown at the same time are the stage's largest working
/// set, and each worker beyond the calling thread is a thread that maps its
/// stack, thread-local data and malloc arena as it starts (budget.thread).
/// The plan takes the most workers whose stage fits the resident, the
/// address-space and the data headroom. When even one worker (the calling
/// thread alone, which starts no thread) does not fit, the stage could
/// never complete and std::runtime_error refuses it: "chunking grid too fine
/// for its halo: ..." when the caller chose the grid (the explicit mode or a
/// target of their own) and the cloud would fit as one chunk, otherwise "not
/// enough memory to segment this cloud: ..." with what the stage needs and
/// what the process can still get. Reads the cloud only.
ChunkStagePlan plan_chunk_stage(const planekit::PointCloud& cloud, const ChunkingConfig& chunking,
                                float epsilon, const ChunkStageBudget& budget = ChunkStageBudget());

/// The chunks of plan_chunk_stage, refused under the same budget.
std::vector<Chunk> build_chunks(const planekit::PointCloud& cloud, const ChunkingConfig& chunking,
                                float epsilon, const ChunkStageBudget& budget = ChunkStageBudget());

}  // namespace quorlane
