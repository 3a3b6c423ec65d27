#pragma once
/// Cutting the cloud into overlapping chunks: a regular grid of cells over the
/// cloud's box, each point the core point of one cell, and each cell's chunk
/// also holding the points whose halo box reaches into it, so that a region
/// crossing a border is seen from both sides.

#include <cstdint>
#include <vector>

#include "common/point_cloud.hpp"
#include "quorlane/flat_maps.hpp"
#include "quorlane/params.hpp"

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

/// Average number of chunks a point may be copied into. A grid whose cells are
/// much smaller than the halo copies every point into many chunks (a 3 x 3 x 3
/// block when the cells are as wide as the halo); past this factor the call
/// is refused instead of multiplying memory and work.
inline constexpr std::uint64_t kMaxChunksPerPoint = 64;

/// The automatic grid for `n` points and `target` points per chunk (>= 1) over
/// a box of the given extent: starting from 1 x 1 x 1, the axis with the
/// largest cells is split (ties to x, then y, then z) until the grid has at
/// least ceil(n / target) cells. Extents below 0.001 (and NaN) count as 0.001.
ChunkGrid choose_chunk_grid(std::uint64_t n, std::uint64_t target, const float extent[3]);

/// The chunks of `cloud`, ordered by cell (x, then y, then z index). The halo
/// is `epsilon` * `overlap_factor`. Cells reached by no point have no chunk; a
/// cell reached only by halos has an empty core. An empty cloud gives no
/// chunks. Throws std::runtime_error when the grid would copy the points into
/// more than kMaxChunksPerPoint chunks each on average. Reads the cloud only.
std::vector<Chunk> build_chunks(const planekit::PointCloud& cloud, const ChunkingConfig& chunking,
                                float epsilon);

}  // namespace quorlane
