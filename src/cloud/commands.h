// The five cloud commands the pages call, run by the dispatcher on a worker thread. Each
// result is compact JSON text; the fixed records keep their listed member order.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "cloud/local_clock.h"
#include "cloud/results.h"

namespace lumra::state {
struct AppState;
class Desktop;
}  // namespace lumra::state

namespace lumra::cloud {

namespace text {
inline constexpr char kTaskNotSaved[] = "ما انحفظت المهمة على السحابة";
inline constexpr char kFocusNotSaved[] = "جلسة التركيز ما انحفظت على السحابة";
}  // namespace text

inline constexpr char kWidgetsChangedEvent[] = "lumra:widgets-changed";
// A mirror whose last pull ended at most this many whole seconds ago is used as it is.
inline constexpr std::int64_t kFreshPullSeconds = 20;

// What the commands take from their surroundings; tests give fixed clocks and a stand-in origin.
struct CloudEnv {
  std::string api_origin;
  std::function<LocalClock()> clock;
  std::function<std::chrono::steady_clock::time_point()> monotonic;
  std::function<std::string()> new_focus_id;
};

// The build's API origin, the local clock, the steady clock and random UUIDs.
CloudEnv default_cloud_env();

using CommandResult = std::expected<std::string, std::string>;  // JSON text, or the error text

std::expected<void, std::string> refresh_cloud_cache(state::AppState& state, const CloudEnv& env);
TodayPayload empty_today_payload(std::string day);

CommandResult cloud_snapshot(state::AppState& state, state::Desktop& desktop);
CommandResult cloud_apply_local(state::AppState& state, state::Desktop& desktop,
                                const std::optional<nlohmann::json>& tasks,
                                const std::optional<nlohmann::json>& meetings,
                                const std::optional<nlohmann::json>& settings);
CommandResult cloud_today(state::AppState& state, state::Desktop& desktop);
CommandResult cloud_toggle_task(state::AppState& state, state::Desktop& desktop,
                                const std::string& id);
CommandResult focus_set(state::AppState& state, state::Desktop& desktop, bool running,
                        std::int64_t left, std::int64_t total,
                        const std::optional<std::string>& task);

// The same with the surroundings given.
CommandResult cloud_snapshot(state::AppState& state, state::Desktop& desktop, const CloudEnv& env);
CommandResult cloud_apply_local(state::AppState& state, state::Desktop& desktop,
                                const std::optional<nlohmann::json>& tasks,
                                const std::optional<nlohmann::json>& meetings,
                                const std::optional<nlohmann::json>& settings, const CloudEnv& env);
CommandResult cloud_today(state::AppState& state, state::Desktop& desktop, const CloudEnv& env);
CommandResult cloud_toggle_task(state::AppState& state, state::Desktop& desktop,
                                const std::string& id, const CloudEnv& env);
CommandResult focus_set(state::AppState& state, state::Desktop& desktop, bool running,
                        std::int64_t left, std::int64_t total,
                        const std::optional<std::string>& task, const CloudEnv& env);

}  // namespace lumra::cloud
