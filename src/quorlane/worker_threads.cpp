#include "quorlane/worker_threads.hpp"

#include <link.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <vector>

namespace quorlane {

std::size_t hardware_workers() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

namespace {

std::uint64_t round_up(std::uint64_t bytes, std::uint64_t unit) {
    return (bytes + unit - 1) / unit * unit;
}

int add_tls_block(dl_phdr_info* info, std::size_t, void* total) {
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr) & header = info->dlpi_phdr[i];
        if (header.p_type == PT_TLS) {
            *static_cast<std::uint64_t*>(total) += header.p_memsz + header.p_align;
        }
    }
    return 0;
}

/// Opened once by a starting thread, awaited by the one that starts it.
class StartGate {
  public:
    void open() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            open_ = true;
        }
        opened_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        opened_.wait(lock, [this] { return open_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

}  // namespace

ThreadMapping thread_mapping() {
    // glibc's own figures when the default attributes cannot be read: the
    // usual 8 MiB stack limit and one guard page.
    std::size_t stack = std::size_t{8} << 20;
    std::size_t guard = 4096;
    pthread_attr_t attributes;
    if (pthread_getattr_default_np(&attributes) == 0) {
        std::size_t value = 0;
        if (pthread_attr_getstacksize(&attributes, &value) == 0 && value > 0) stack = value;
        if (pthread_attr_getguardsize(&attributes, &value) == 0) guard = value;
        pthread_attr_destroy(&attributes);
    }
    std::uint64_t tls = 0;
    dl_iterate_phdr(add_tls_block, &tls);
    const long page_size = sysconf(_SC_PAGESIZE);
    const std::uint64_t page = page_size > 0 ? static_cast<std::uint64_t>(page_size) : 4096;
    ThreadMapping mapping;
    mapping.stack_and_tls = round_up(stack + guard, page) + round_up(tls, page);
    // glibc's HEAP_MAX_SIZE: twice the largest mmap threshold, 4 MiB per byte
    // of a long (64 MiB on 64-bit targets).
    mapping.malloc_arena = 2 * (std::uint64_t{4} << 20) * sizeof(long);
    return mapping;
}

std::thread start_std_thread(std::function<void()> body) { return std::thread(std::move(body)); }

void run_on_threads(std::size_t count, const WorkerBody& work, const ThreadStarter& start) {
    std::vector<std::thread> threads;
    try {
        threads.reserve(count > 0 ? count - 1 : 0);
        for (std::size_t i = 1; i < count; ++i) {
            auto gate = std::make_shared<StartGate>();
            threads.push_back(start([&work, gate] {
                work([&gate] { gate->open(); });
                gate->open();  // a body that never called ready
            }));
            gate->wait();
        }
    } catch (...) {
        // A refused thread only means fewer workers; the running ones and
        // the caller still do every task.
    }
    work([] {});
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
    auto work = [&](const std::function<void()>& ready) {
        try {
            TaskRunner run = make_runner();
            ready();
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
