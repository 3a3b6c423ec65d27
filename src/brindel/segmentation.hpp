#pragma once
/// The computing half of segment_planes: the normals stage and the plane
/// extraction, run with the interpreter lock released.

#include "brindel/extraction.hpp"

namespace brindel {

enum class NormalSource { kCompute, kProvided };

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
