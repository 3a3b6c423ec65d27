#pragma once
/// Progress record of region growing: the shared head plus one status row per
/// chunk, and the snapshot the chunk grower hands to its progress callback.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "common/progress_head.hpp"

namespace quorlane {

/// The record behind `_QuorlaneProgress`. The head (`done`, `total`, `cancel`)
/// is lock-free; the six row lists are guarded by `mutex`, always have the
/// same length, and entry k is the status row of chunk k. Owned by its Python
/// object; a call only borrows it.
struct ProgressState : planekit::ProgressHead {
    std::mutex mutex;
    std::vector<std::int64_t> attempts;
    std::vector<std::int64_t> regions;
    std::vector<std::int64_t> remaining;
    std::vector<double> fail_rate;
    std::vector<double> fail_threshold;
    std::vector<std::uint8_t> phase;  // 0 growing, 1 growth loop ended, 2 chunk finished
};

/// One status row as `chunk_statuses()` reports it.
struct ChunkStatusRow {
    std::int64_t attempts;
    std::int64_t regions;
    std::int64_t remaining;
    double fail_rate;
    double fail_threshold;
    std::uint8_t phase;
};

/// Snapshot of one chunk's growth, filled by the chunk grower.
struct QuorlaneRuntime {
    std::uint64_t attempts = 0;
    std::uint64_t failed = 0;
    float fail_rate = 0.0f;
    float fail_threshold = 0.0f;
    std::uint64_t remaining = 0;
    std::uint64_t regions = 0;
    std::uint8_t phase = 0;  // 0 after an attempt, 1 once the growth loop has ended
};

/// done := 0, total := total, cancel := false (lock-free), then empties the
/// rows under the mutex. No check on `total`.
void reset(ProgressState& state, std::int64_t total);

/// Replaces the rows by n rows of zeros with fail_threshold 0.9 and phase 0.
void set_num_chunks(ProgressState& state, std::size_t n);

/// Copies the rows into `out` when the mutex is free; returns false at once
/// (leaving `out` empty) when another thread holds it. Never waits.
bool try_copy_chunk_statuses(ProgressState& state, std::vector<ChunkStatusRow>& out);

/// Marks chunk k finished (phase 2, when k is within the rows) and then adds
/// one unit to `done`. No-op without a record.
void finish_chunk(ProgressState* state, std::size_t k);

/// The progress callback of chunk k: stores every 25th phase-0 snapshot and the
/// final one into row k. It reads the driver's progress pointer through a
/// reference, so a null pointer makes it do nothing.
class ChunkProgressRecorder {
public:
    ChunkProgressRecorder(ProgressState* const& state, std::size_t chunk)
        : state_(state), chunk_(chunk) {}
    void operator()(const QuorlaneRuntime& snapshot) const;

private:
    ProgressState* const& state_;
    std::size_t chunk_;
};

void record_chunk_runtime(ProgressState* state, std::size_t chunk,
                          const QuorlaneRuntime& snapshot);

}  // namespace quorlane
