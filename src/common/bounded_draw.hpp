#pragma once
/// Uniform integer below n from MT19937 outputs by Lemire's nearly divisionless
/// method. Written out rather than taken from std::uniform_int_distribution,
/// whose algorithm differs between standard libraries: a seed must give the
/// same draws on every platform.

#include <cstdint>
#include <random>

namespace planekit {

/// Uniform value in [0, n) for n >= 1. Consumes one 32-bit output per attempt
/// while n <= 2^32, and two (the first giving the high half) above that.
inline std::uint64_t bounded_draw(std::mt19937& gen, std::uint64_t n) {
    if (n - 1 <= 0xFFFFFFFFull) {
        std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(gen())) * n;
        std::uint64_t low = m & 0xFFFFFFFFull;
        if (low < n) {
            const std::uint64_t threshold = (std::uint64_t{1} << 32) % n;
            while (low < threshold) {
                m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(gen())) * n;
                low = m & 0xFFFFFFFFull;
            }
        }
        return m >> 32;
    }
    auto draw64 = [&gen]() {
        const std::uint64_t high = static_cast<std::uint32_t>(gen());
        const std::uint64_t low = static_cast<std::uint32_t>(gen());
        return (high << 32) | low;
    };
    unsigned __int128 m = static_cast<unsigned __int128>(draw64()) * n;
    std::uint64_t low = static_cast<std::uint64_t>(m);
    if (low < n) {
        const std::uint64_t threshold = (0 - n) % n;  // 2^64 mod n
        while (low < threshold) {
            m = static_cast<unsigned __int128>(draw64()) * n;
            low = static_cast<std::uint64_t>(m);
        }
    }
    return static_cast<std::uint64_t>(m >> 64);
}

}  // namespace planekit
