// Replacing the held mirror after a pull, and reading its focus state.
#pragma once

#include <expected>
#include <string>

#include "cloud/results.h"
#include "state/cloud_cache.h"

namespace lumra::state {
struct AppState;
}

namespace lumra::cloud {

namespace text {
inline constexpr char kSaveFailed[] = "تعذر حفظ البيانات";
inline constexpr char kReadFailed[] = "تعذر قراءة البيانات";
}  // namespace text

// The pulled mirror with the six focus fields of the held one.
state::CloudCache carry_over_focus_state(state::CloudCache pulled, const state::CloudCache& held);

// Stamps the pulled mirror's last pull with `pull_ended` and makes it the held mirror, keeping
// the held focus fields. Fails only when the mirror's lock is broken; the held mirror is then
// unchanged.
std::expected<void, std::string> install_pulled_cache(
    state::AppState& state, state::CloudCache pulled,
    std::chrono::steady_clock::time_point pull_ended);
// The same with the current monotonic instant.
std::expected<void, std::string> install_pulled_cache(state::AppState& state,
                                                      state::CloudCache pulled);

FocusState focus_state_from_cache(const state::CloudCache& mirror);

}  // namespace lumra::cloud
