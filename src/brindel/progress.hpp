#pragma once
/// Progress record of plane RANSAC, the snapshot the plane search hands to its
/// progress callback, and that callback.

#include <cstdint>
#include <mutex>
#include <string>

#include "common/progress_head.hpp"

namespace brindel {

/// The record behind `_BrindelProgress`. The head (`done`, `total`, `cancel`)
/// is lock-free; the stage text and the three counters are guarded by `mutex`,
/// which is only ever held while a few values are copied. Owned by its Python
/// object; a call only borrows it.
struct ProgressState : planekit::ProgressHead {
    std::mutex mutex;
    std::string stage = "Idle";
    std::int64_t planes_found = 0;
    std::int64_t active_points_remaining = 0;
    std::int64_t current_best_support = 0;
};

/// One report of the plane search. Counts never reach 2^63, so they are
/// stored into the record's signed fields unchanged.
struct BrindelRuntime {
    std::string stage;
    std::uint64_t planes_found = 0;
    std::uint64_t active_points_remaining = 0;
    std::uint64_t current_best_support = 0;  // best candidate's inliers; 0 between searches
    std::uint64_t done = 0;                   // points assigned to planes so far
    bool finished = false;                    // set only in the last report of a full run
};

/// done := 0, total := total, cancel := false (lock-free), then under the
/// mutex stage "Idle", planes_found 0, active_points_remaining := total,
/// current_best_support 0. No check on `total`.
void reset(ProgressState& state, std::int64_t total);

/// Publishes a snapshot: `done` first (lock-free), then the stage text and
/// the three counters under the mutex. `finished` is not looked at.
void update_from_runtime(ProgressState& state, const BrindelRuntime& snapshot);

/// The plane search's progress callback: publishes the snapshot when there is
/// a record (and after a finished snapshot makes `done` equal `total`), then
/// answers whether to go on: false once a cancel is requested, always true
/// without a record.
bool record_ransac_runtime(ProgressState* state, const BrindelRuntime& snapshot);

/// Getters of the mutex-guarded fields, one lock per field.
std::int64_t planes_found(ProgressState& state);
std::int64_t active_points_remaining(ProgressState& state);
std::int64_t current_best_support(ProgressState& state);

/// Function object around record_ransac_runtime. It reads the caller's
/// progress pointer through a reference, so a null pointer means no record.
class RansacProgressRecorder {
public:
    explicit RansacProgressRecorder(ProgressState* const& state) : state_(state) {}
    bool operator()(const BrindelRuntime& snapshot) const {
        return record_ransac_runtime(state_, snapshot);
    }

private:
    ProgressState* const& state_;
};

}  // namespace brindel
