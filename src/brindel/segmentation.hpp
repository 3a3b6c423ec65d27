#pragma once
/// The computing half of segment_planes: the normals stage and the plane
/// extraction, run with the interpreter lock released.

#include <cstddef>

#include "brindel/extraction.hpp"

namespace brindel {

enum class NormalSource { kCompute, kProvided };

/// Throws std::runtime_error unless the KD-tree's 32-bit indices can address
/// `num_points` points.
void require_indexable_point_count(std::size_t num_points);

/// Prints the normals line, publishes the normals stage to `progress` (when
/// not null) without asking whether to stop, computes the normals into
/// `cloud.normals` with radius value `params.epsilon` for kCompute (provided
/// normals are used as loaded), then runs extract_planes with a callback that
/// publishes into `progress`. `tree` is built over all points of `cloud`.
/// Touches no Python object; calling thread only.
BrindelResult run_plane_segmentation(PointCloud& cloud, const PointCloudKDTree& tree,
                                     const BrindelParams& params, NormalSource source,
                                     ProgressState* progress);

}  // namespace brindel
