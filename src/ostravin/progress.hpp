#pragma once
/// Progress record of region merging: the shared head plus a stage text.

#include <cstdint>
#include <mutex>
#include <string>

#include "common/progress_head.hpp"

namespace ostravin {

/// The record behind `_OstravinProgress`. `done` holds the index of the stage
/// last begun (0 to 4) and `total` the stage count of a call (4); both, and
/// `cancel`, are lock-free. `mutex` guards `stage` and nothing else. Owned by
/// its Python object; a merge call only borrows it.
struct OstravinProgressState : planekit::ProgressHead {
    std::mutex mutex;
    std::string stage = "Idle";
};

/// done := 0, total := total, cancel := false (lock-free, in this order), then
/// stage := "Idle" under the mutex. No check on `total`.
void reset(OstravinProgressState& state, std::int64_t total);

/// Publishes the start of a stage: done := step (lock-free, first), then the
/// text under the mutex, so a reader may briefly see the new index beside the
/// previous text. `total` does not change.
void set_stage(OstravinProgressState& state, const std::string& text, std::int64_t step);

}  // namespace ostravin
