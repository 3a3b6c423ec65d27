#pragma once
/// A bounded set of worker threads for the chunk stage: as many threads as the
/// hardware runs at once (never one per chunk), each claiming chunks from a
/// shared counter until none is left.

#include <cstddef>
#include <functional>
#include <thread>

namespace quorlane {

/// std::thread::hardware_concurrency(), or 1 when it is unknown.
std::size_t hardware_workers();

/// Starts one thread running the given function; throws (std::system_error
/// for std::thread) when the system refuses.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

std::thread start_std_thread(std::function<void()> body);

/// Runs `work` on `count` threads at once and joins them all, in start order,
/// before returning. `work` must not throw and must share the work out itself.
/// When the system refuses to start a thread, the threads already running do
/// all the work; when it refuses the first one, `work` runs once on the
/// calling thread. So no thread is ever left unjoined and the work is done.
void run_on_threads(std::size_t count, const std::function<void()>& work,
                    const ThreadStarter& start = start_std_thread);

/// A task body of one worker: called with each task index the worker claims.
using TaskRunner = std::function<void(std::size_t)>;

/// Runs tasks 0 .. count-1 on min(max_workers, count) threads (at least one
/// when there is a task). Each thread makes its own runner with `make_runner`
/// (so per-thread buffers live in it) and claims task indices in ascending
/// order from a shared counter. A task that throws ends only itself: the other
/// tasks still run, and once every thread has been joined the first exception
/// (first in time) is rethrown.
void run_tasks(std::size_t count, std::size_t max_workers,
               const std::function<TaskRunner()>& make_runner,
               const ThreadStarter& start = start_std_thread);

}  // namespace quorlane
