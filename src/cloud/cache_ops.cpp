/*
 * Installs a freshly pulled cloud mirror into the shared app state under its lock, copying the six
 * focus fields over from the mirror it replaces, and reads those fields back as a FocusState.
 */
#include "cloud/cache_ops.h"

#include <utility>

#include "state/app_state.h"

namespace lumra::cloud {

using state::CloudCache;

CloudCache carry_over_focus_state(CloudCache pulled, const CloudCache& held) {
  pulled.focus_session_id = held.focus_session_id;
  pulled.focus_task = held.focus_task;
  pulled.focus_left = held.focus_left;
  pulled.focus_total = held.focus_total;
  pulled.focus_running = held.focus_running;
  pulled.focus_finished = held.focus_finished;
  return pulled;
}

std::expected<void, std::string> install_pulled_cache(
    state::AppState& state, CloudCache pulled, std::chrono::steady_clock::time_point pull_ended) {
  // The stamp is the caller's pull-end instant, not the install time, so the freshness age in
  // refresh_cloud_cache counts from the pull.
  pulled.last_pull = pull_ended;
  CloudCache held;  // the replaced mirror is freed after the lock is released
  auto guard = state.cloud_cache.lock();
  if (guard.broken()) return std::unexpected(std::string(text::kSaveFailed));
  // The held mirror is moved out, leaving the slot empty, before its focus fields are copied into
  // the pulled one.
  held = std::exchange(*guard, CloudCache{});
  *guard = carry_over_focus_state(std::move(pulled), held);
  return {};
}

std::expected<void, std::string> install_pulled_cache(state::AppState& state, CloudCache pulled) {
  return install_pulled_cache(state, std::move(pulled), std::chrono::steady_clock::now());
}

FocusState focus_state_from_cache(const CloudCache& mirror) {
  return FocusState{mirror.focus_running, mirror.focus_left, mirror.focus_total, mirror.focus_task,
                    mirror.focus_finished};
}

}  // namespace lumra::cloud
