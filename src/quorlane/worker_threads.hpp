#pragma once
/// A bounded set of workers for the chunk stage: the calling thread and, at
/// most, as many more threads as the hardware runs at once (never one per
/// chunk), each claiming chunks from a shared counter until none is left.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>

namespace quorlane {

/// std::thread::hardware_concurrency(), or 1 when it is unknown.
std::size_t hardware_workers();

/// What one more thread maps as it starts, read from this process now.
struct ThreadMapping {
    /// Its stack (the default thread attributes: the size, from the stack
    /// limit, and the guard page; the thread's descriptor and static
    /// thread-local data live inside it) and a block of every loaded module's
    /// thread-local data (a module opened at run time, as every extension
    /// module is, gets its block allocated when the thread first uses it),
    /// in whole pages. Private writable memory, except the guard page.
    std::uint64_t stack_and_tls = 0;
    /// The malloc arena that glibc maps for the thread's first allocation
    /// when no idle arena is left: an inaccessible reserve of this size,
    /// mapped at twice the size and trimmed to its alignment. Without it the
    /// thread does not share another arena (not before there are eight per
    /// core) but maps every allocation apart, each in whole pages.
    std::uint64_t malloc_arena = 0;
};

ThreadMapping thread_mapping();

/// Starts one thread running the given function; throws (std::system_error
/// for std::thread) when the system refuses.
using ThreadStarter = std::function<std::thread(std::function<void()>)>;

std::thread start_std_thread(std::function<void()> body);

/// The body of one worker: it sets itself up, calls `ready()` (at most once)
/// and then works until nothing is left. It must not throw.
using WorkerBody = std::function<void(const std::function<void()>& ready)>;

/// Runs `work` on `count` workers at once, the calling thread being one of
/// them, and joins every thread it started before returning. Each new thread
/// is started only once the one before it has called `ready` (or returned),
/// so that no two threads map their arena at the same time. When the system
/// refuses to start a thread, no more are started and the workers already
/// running, the calling thread among them, do all the work; so no thread is
/// ever left unjoined and the work is done.
void run_on_threads(std::size_t count, const WorkerBody& work,
                    const ThreadStarter& start = start_std_thread);

/// A task body of one worker: called with each task index the worker claims.
using TaskRunner = std::function<void(std::size_t)>;

/// Runs tasks 0 .. count-1 on min(max_workers, count) workers (at least one
/// when there is a task, the calling thread included; see run_on_threads).
/// Each worker makes its own runner with `make_runner` (so per-thread buffers
/// live in it) before it counts as started, and claims task indices in
/// ascending order from a shared counter. A task that throws ends only itself: the other
/// tasks still run, and once every thread has been joined the first exception
/// (first in time) is rethrown.
void run_tasks(std::size_t count, std::size_t max_workers,
               const std::function<TaskRunner()>& make_runner,
               const ThreadStarter& start = start_std_thread);

}  // namespace quorlane
