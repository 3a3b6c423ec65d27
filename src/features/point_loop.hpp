#pragma once
/// The parallel per-point loop of the feature computation: an OpenMP static
/// schedule, cooperative cancellation, progress in batches of 64 points per
/// thread, and no exception escaping the parallel region.

#include <atomic>
#include <cstdint>
#include <exception>

#include "common/progress_head.hpp"

namespace features {

/// The first exception thrown by any thread of a parallel region, kept until
/// the region has ended.
class PointLoopFailure {
  public:
    bool failed() const noexcept { return failed_.load(std::memory_order_relaxed); }
    /// Called from a catch block; only the first caller's exception is kept.
    void capture() noexcept {
        if (!failed_.exchange(true)) first_ = std::current_exception();
    }
    /// After the region (whose end orders the writes above before this read).
    void rethrow_if_failed() const {
        if (first_) std::rethrow_exception(first_);
    }

  private:
    std::atomic<bool> failed_{false};
    std::exception_ptr first_;
};

/// Points processed per thread between two additions to the shared `done`.
constexpr std::int64_t kProgressBatch = 64;

/// The body that every thread of the enclosing parallel region runs. Rows
/// 0 .. n-1 are shared out by a static schedule; row i runs compute_row(i),
/// or skip_row(i) once a cancel is requested on `progress` (read before every
/// point) or another row has failed. A row that throws is captured in
/// `failure` and then skipped. Processed rows are added to `progress->done`
/// in batches of 64 per thread and the remainder after the loop's barrier.
/// `progress` may be null.
template <class ComputeRow, class SkipRow>
void pcd_features_point_loop(std::int32_t n, planekit::ProgressHead* progress,
                             PointLoopFailure& failure, ComputeRow&& compute_row,
                             SkipRow&& skip_row) {
    if (n == 0) return;  // every thread sees the same n, so all skip the barrier
    std::int64_t pending = 0;
#pragma omp for schedule(static)
    for (std::int32_t i = 0; i < n; ++i) {
        if ((progress != nullptr && planekit::progress::cancelled(*progress)) || failure.failed()) {
            skip_row(i);
            continue;
        }
        try {
            compute_row(i);
        } catch (...) {
            failure.capture();
            skip_row(i);
            continue;
        }
        if (progress != nullptr && ++pending == kProgressBatch) {
            planekit::progress::add_done(*progress, kProgressBatch);
            pending = 0;
        }
    }
    if (progress != nullptr && pending > 0) planekit::progress::add_done(*progress, pending);
}

/// Starts a parallel region with the runtime's default number of threads, runs
/// pcd_features_point_loop on every thread and, once the region has ended,
/// rethrows the first exception a row raised.
template <class ComputeRow, class SkipRow>
void run_point_loop(std::int32_t n, planekit::ProgressHead* progress, ComputeRow&& compute_row,
                    SkipRow&& skip_row) {
    PointLoopFailure failure;
#pragma omp parallel
    pcd_features_point_loop(n, progress, failure, compute_row, skip_row);
    failure.rethrow_if_failed();
}

}  // namespace features
