/*
 * Updates a progress record in two steps: first the lock-free head fields through the shared
 * helpers, then the stage text under the record's mutex.
 */
#include "ostravin/progress.hpp"

namespace ostravin {

void reset(OstravinProgressState& state, std::int64_t total) {
    planekit::progress::reset_head(state, total);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stage = "Idle";
}

void set_stage(OstravinProgressState& state, const std::string& text, std::int64_t step) {
    planekit::progress::store_done(state, step);
    std::lock_guard<std::mutex> lock(state.mutex);
    state.stage = text;
}

}  // namespace ostravin
