#pragma once
/// The `stage()` accessor shared by the progress records that carry a stage
/// text: a copy of the text taken under the record's mutex, so a caller never
/// sees a text being rewritten.

#include <mutex>
#include <string>

namespace planekit {

/// `State` has a `std::mutex mutex` that guards `std::string stage`.
template <class State>
std::string copy_stage(State& state) {
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.stage;
}

}  // namespace planekit
