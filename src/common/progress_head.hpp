#pragma once
/// The head that every progress record begins with, and the four accessors
/// that all progress classes share.
///
/// The head is never guarded by a mutex: each field is a single atomic with
/// relaxed ordering. Nothing else is published through it, so computing
/// threads may add to `done` while any Python thread polls or cancels.

#include <atomic>
#include <cstdint>

namespace planekit {

struct ProgressHead {
    std::atomic<std::int64_t> done{0};
    std::atomic<std::int64_t> total{0};
    std::atomic<bool> cancel{false};

    ProgressHead() = default;
    ProgressHead(const ProgressHead&) = delete;
    ProgressHead& operator=(const ProgressHead&) = delete;
};

namespace progress {

inline void request_cancel(ProgressHead& head) noexcept {
    head.cancel.store(true, std::memory_order_relaxed);
}
inline bool cancelled(const ProgressHead& head) noexcept {
    return head.cancel.load(std::memory_order_relaxed);
}
inline std::int64_t done(const ProgressHead& head) noexcept {
    return head.done.load(std::memory_order_relaxed);
}
inline std::int64_t total(const ProgressHead& head) noexcept {
    return head.total.load(std::memory_order_relaxed);
}

/// The head part of every `reset(total)`: done := 0, total := total,
/// cancel := false, in this order. Clears any earlier cancel request.
inline void reset_head(ProgressHead& head, std::int64_t new_total) noexcept {
    head.done.store(0, std::memory_order_relaxed);
    head.total.store(new_total, std::memory_order_relaxed);
    head.cancel.store(false, std::memory_order_relaxed);
}

/// Atomic addition from a computing thread; none is lost when several add.
inline void add_done(ProgressHead& head, std::int64_t amount) noexcept {
    head.done.fetch_add(amount, std::memory_order_relaxed);
}

inline void store_done(ProgressHead& head, std::int64_t value) noexcept {
    head.done.store(value, std::memory_order_relaxed);
}

}  // namespace progress
}  // namespace planekit
