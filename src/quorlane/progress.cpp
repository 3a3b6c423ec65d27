/*
 * Keeps the per-chunk status rows of a ProgressState: reset empties them, set_num_chunks sizes all
 * six lists together, the chunk recorder writes row k, finish_chunk closes it, and a reader copies
 * the rows without blocking. Writers check the chunk index against the rows, so calls made before
 * set_num_chunks leave the rows untouched.
 */
#include "quorlane/progress.hpp"

namespace quorlane {

void reset(ProgressState& state, std::int64_t total) {
    // The head is reset before the mutex is taken, since its fields are lock-free.
    planekit::progress::reset_head(state, total);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.attempts.clear();
    state.regions.clear();
    state.remaining.clear();
    state.fail_rate.clear();
    state.fail_threshold.clear();
    state.phase.clear();
}

void set_num_chunks(ProgressState& state, std::size_t n) {
    std::lock_guard<std::mutex> lock(state.mutex);
    state.attempts.assign(n, 0);
    state.regions.assign(n, 0);
    state.remaining.assign(n, 0);
    state.fail_rate.assign(n, 0.0);
    state.fail_threshold.assign(n, 0.9);
    state.phase.assign(n, 0);
}

bool try_copy_chunk_statuses(ProgressState& state, std::vector<ChunkStatusRow>& out) {
    out.clear();
    // try_to_lock keeps a polling reader from stalling a grower; on failure the caller gets an
    // empty list and false.
    std::unique_lock<std::mutex> lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    const std::size_t n = state.attempts.size();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back({state.attempts[i], state.regions[i], state.remaining[i],
                       state.fail_rate[i], state.fail_threshold[i], state.phase[i]});
    }
    return true;
}

void finish_chunk(ProgressState* state, std::size_t k) {
    if (state == nullptr) return;
    {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (k < state->phase.size()) state->phase[k] = 2;
    }
    planekit::progress::add_done(*state, 1);
}

void record_chunk_runtime(ProgressState* state, std::size_t chunk,
                          const QuorlaneRuntime& snapshot) {
    if (state == nullptr) return;
    // Throttles phase-0 updates: attempts 25, 50 and 75 are stored while 26 to 49 are dropped; a
    // snapshot with a nonzero phase always passes.
    if (snapshot.phase == 0 && snapshot.attempts % 25 != 0) return;
    std::lock_guard<std::mutex> lock(state->mutex);
    if (chunk >= state->attempts.size()) return;
    state->attempts[chunk] = static_cast<std::int64_t>(snapshot.attempts);
    state->regions[chunk] = static_cast<std::int64_t>(snapshot.regions);
    state->remaining[chunk] = static_cast<std::int64_t>(snapshot.remaining);
    state->fail_rate[chunk] = static_cast<double>(snapshot.fail_rate);
    state->fail_threshold[chunk] = static_cast<double>(snapshot.fail_threshold);
    // A phase-0 snapshot never lowers the stored phase.
    if (snapshot.phase != 0) state->phase[chunk] = 1;
}

void ChunkProgressRecorder::operator()(const QuorlaneRuntime& snapshot) const {
    record_chunk_runtime(state_, chunk_, snapshot);
}

}  // namespace quorlane
