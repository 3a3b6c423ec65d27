#pragma once
/// How much more memory this process can get before an allocation fails or
/// the kernel ends it: physical memory, the container's memory limit and the
/// process's own resource limits, less what it already uses against each.
/// Read from /proc, /sys/fs/cgroup, getrlimit and sysconf; anything that
/// cannot be read imposes no limit (physical memory is then taken as 64 GiB).

#include <cstdint>
#include <limits>
#include <string>

namespace quorlane {

inline constexpr std::uint64_t kNoMemoryLimit = std::numeric_limits<std::uint64_t>::max();

struct MemoryHeadroom {
    /// Bytes that may still become resident: the least of physical memory
    /// less this process's resident set, and of every enclosing cgroup's
    /// memory limit less its usage (without the inactive file cache, which
    /// the kernel reclaims before it runs out).
    std::uint64_t resident = kNoMemoryLimit;
    /// Bytes that may still be mapped: the address-space limit (RLIMIT_AS)
    /// less the mapped size. Reserved but untouched memory counts here, even
    /// when it cannot be read or written.
    std::uint64_t address_space = kNoMemoryLimit;
    /// Bytes of private writable memory that may still be mapped: the data
    /// limit (RLIMIT_DATA) less the private writable mappings. Reserved but
    /// untouched writable memory counts here; inaccessible reserves do not.
    std::uint64_t data = kNoMemoryLimit;
};

/// The headroom of the calling process, read now. Thread-safe; reads files.
MemoryHeadroom process_memory_headroom();

/// The least headroom that the memory cgroups enclosing this process allow
/// (cgroup v2 memory.max, v1 memory.limit_in_bytes, at every level from the
/// process's own group up to the mounted root), kNoMemoryLimit when none is
/// set or none can be read. Every path read, /proc/self included, is prefixed
/// with `root` ("" for the running system), so a copied tree can stand in.
std::uint64_t cgroup_memory_headroom(const std::string& root = "");

/// The malloc arenas that no live thread holds, at least: glibc keeps the
/// arena of a thread that ended and hands it to the next new thread, which
/// then maps none. Counted as the arenas that malloc_info() lists besides the
/// main one, less the threads of this process besides the main one (each
/// holds one arena at most). Thread-safe; 0 when either cannot be read.
std::uint64_t idle_malloc_arenas();

/// The machine's physical memory in bytes (64 GiB when it cannot be read).
std::uint64_t physical_memory_bytes();

}  // namespace quorlane
