#pragma once
/// Progress record of the features module: the shared head and nothing more.

#include "common/progress_head.hpp"

namespace features {

/// The record behind `_FeaturesProgress`: `done` counts processed points,
/// `total` holds the point count of the running call. Lock-free (relaxed
/// atomics); owned by its Python object, only borrowed by a call.
struct ProgressState : planekit::ProgressHead {};

}  // namespace features
