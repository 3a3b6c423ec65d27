#include "quorlane/worker_threads.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <vector>

namespace quorlane {

std::size_t hardware_workers() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

void run_on_threads(std::size_t count, const std::function<void()>& work,
                    const ThreadStarter& start) {
    std::vector<std::thread> threads;
    try {
        threads.reserve(count);
        for (std::size_t i = 0; i < count; ++i) threads.push_back(start(work));
    } catch (...) {
        // A refused thread only means fewer workers; the running ones (or the
        // caller) still do every task.
    }
    if (threads.empty()) work();
    for (std::thread& t : threads) t.join();
}

void run_tasks(std::size_t count, std::size_t max_workers,
               const std::function<TaskRunner()>& make_runner, const ThreadStarter& start) {
    if (count == 0) return;
    std::atomic<std::size_t> next{0};
    std::mutex error_mutex;
    std::exception_ptr first_error;
    auto keep_error = [&] {
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
    };
    auto work = [&] {
        try {
            TaskRunner run = make_runner();
            for (std::size_t k = next++; k < count; k = next++) {
                try {
                    run(k);
                } catch (...) {
                    keep_error();
                }
            }
        } catch (...) {
            keep_error();  // the runner itself could not be made
        }
    };
    run_on_threads(std::clamp<std::size_t>(max_workers, 1, count), work, start);
    if (first_error) std::rethrow_exception(first_error);
}

}  // namespace quorlane
