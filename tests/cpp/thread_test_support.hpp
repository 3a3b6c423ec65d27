#pragma once
// Scenes and a second-thread helper shared by the thread tests: they drive the
// threaded code while another std::thread polls, cancels or resets, so that
// ThreadSanitizer sees every shared access of a real run.

#include <atomic>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "common/point_cloud.hpp"

namespace thread_test {

/// `planes` axis-aligned square patches of n x n points (spacing `step`,
/// jittered by a fifth of it, fixed seed) stacked along x and alternating
/// floor and wall orientation, so a cut along x or y crosses several of them.
/// Point k * n * n + i belongs to patch k.
inline std::vector<planekit::Vec3f> plane_patches(int planes, int n, float step,
                                                  unsigned seed = 7) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> jitter(-0.2f * step, 0.2f * step);
    std::vector<planekit::Vec3f> pts;
    pts.reserve(static_cast<std::size_t>(planes) * n * n);
    const float size = n * step;
    for (int k = 0; k < planes; ++k) {
        const float x0 = k * (size + 4.0f * step);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                const float a = i * step + jitter(gen), b = j * step + jitter(gen);
                if (k % 2 == 0) {
                    pts.push_back({x0 + a, b, 0.0f});  // floor patch
                } else {
                    pts.push_back({x0 + a, 0.5f * size, b});  // wall patch, normal along y
                }
            }
        }
    }
    return pts;
}

/// Runs `poll` over and over on a second thread until stop() (or until `poll`
/// returns false), then joins it. Joining orders everything the thread did
/// before whatever the test checks afterwards.
class Poller {
  public:
    explicit Poller(std::function<bool()> poll)
        : thread_([this, poll = std::move(poll)] {
              while (!stop_.load() && poll()) std::this_thread::yield();
          }) {}
    Poller(const Poller&) = delete;
    Poller& operator=(const Poller&) = delete;
    ~Poller() { stop(); }

    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace thread_test
