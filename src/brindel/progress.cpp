/*
 * Publishes plane-search snapshots into the shared progress record and reads its guarded counters
 * back. The lock-free head is written through the planekit progress helpers outside the mutex. The
 * stage text and the three counters are copied under the mutex, so each getter returns one whole
 * field value.
 */
#include "brindel/progress.hpp"

namespace brindel {

namespace {

// Takes a pointer to member so the three getters share one locked read. Each getter locks on its
// own, so two getters called in a row may see values from different snapshots.
std::int64_t read_guarded(ProgressState& state, const std::int64_t ProgressState::*field) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.*field;
}

}  // namespace

void reset(ProgressState& state, std::int64_t total) {
    // The head is reset before the lock is taken, so a reader may briefly see the new total while
    // the stage and counters still hold the previous run's values.
    planekit::progress::reset_head(state, total);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stage = "Idle";
    state.planes_found = 0;
    state.active_points_remaining = total;
    state.current_best_support = 0;
}

void update_from_runtime(ProgressState& state, const BrindelRuntime& snapshot) {
    // `done` is stored outside the mutex first, so a reader can see the new `done` next to the
    // previous stage and counters.
    planekit::progress::store_done(state, static_cast<std::int64_t>(snapshot.done));
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stage = snapshot.stage;
    state.planes_found = static_cast<std::int64_t>(snapshot.planes_found);
    state.active_points_remaining = static_cast<std::int64_t>(snapshot.active_points_remaining);
    state.current_best_support = static_cast<std::int64_t>(snapshot.current_best_support);
}

bool record_ransac_runtime(ProgressState* state, const BrindelRuntime& snapshot) {
    if (state == nullptr) return true;
    update_from_runtime(*state, snapshot);
    // After the mutex is released: a finished run reports all points done,
    // whatever the last snapshot counted.
    if (snapshot.finished) {
        planekit::progress::store_done(*state, planekit::progress::total(*state));
    }
    return !planekit::progress::cancelled(*state);
}

std::int64_t planes_found(ProgressState& state) {
    return read_guarded(state, &ProgressState::planes_found);
}

std::int64_t active_points_remaining(ProgressState& state) {
    return read_guarded(state, &ProgressState::active_points_remaining);
}

std::int64_t current_best_support(ProgressState& state) {
    return read_guarded(state, &ProgressState::current_best_support);
}

}  // namespace brindel
