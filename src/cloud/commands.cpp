/*
 * Runs the five page commands against a shared cloud mirror. Each body runs inside guarded, checks
 * the session token, pulls or refreshes the mirror when needed, reads or changes it in short lock
 * scopes, and pushes a SyncBatch over HTTP. Every lock scope here closes before a pull or push
 * starts, so no network call runs while the mirror's lock is held. Full pulls go through
 * mirror_pull, and big ones are followed by malloc_trim. The overloads without a CloudEnv call the
 * others with default_cloud_env.
 */
#include "cloud/commands.h"

#include <malloc.h>

#include <exception>
#include <utility>

#include "cloud/cache_ops.h"
#include "cloud/local_changes.h"
#include "cloud/page_views.h"
#include "cloud/sync_protocol.h"
#include "cloud/widget_records.h"
#include "state/app_state.h"
#include "state/desktop.h"
#include "state/json_util.h"
#include "config/build_config.h"

namespace lumra::cloud {

using nlohmann::json;
using state::CloudCache;

namespace {

std::unexpected<std::string> fail(const char* text) {
  return std::unexpected(std::string(text));
}

// Runs a command body; an exception (out of memory, say) becomes the read-failure text
// instead of leaving the command.
template <class Body>
CommandResult guarded(Body&& body) {
  try {
    // Only std::exception is caught; the body's own error results pass through unchanged.
    return body();
  } catch (const std::exception&) {
    return fail(text::kReadFailed);
  }
}

// The text the records of a mirror take.
std::size_t record_bytes(const CloudCache& mirror) {
  // Sums the text sizes of tasks, meetings and focus sessions; the sum is used only to decide
  // whether to trim.
  std::size_t bytes = 0;
  for (const auto* list : {&mirror.tasks, &mirror.meetings, &mirror.focus_sessions})
    for (const auto& r : *list) bytes += r.text().size();
  return bytes;
}

// A pull of a megabyte or more leaves its pages, its readers' buffers and the mirror it
// replaced with the allocator as free memory of the thread that pulled, which the allocator
// keeps (some 90 MB after a pull of 60,000 records); given back once the old mirror is gone.
constexpr std::size_t kTrimAfterPullBytes = std::size_t{1} << 20;

void give_back_after_pull(std::size_t pulled_bytes) {
  // malloc_trim(0) asks glibc's allocator to hand free heap memory back to the system; a pull
  // below 1 MiB of record text is left alone.
  if (pulled_bytes >= kTrimAfterPullBytes) malloc_trim(0);
}

// Pulls the whole mirror and installs it; a caller that arrives while such a pull runs
// takes that pull's outcome rather than starting a second one.
std::expected<void, std::string> pull_and_install(state::AppState& state, const CloudEnv& env,
                                                  const std::string& token) {
  return state.mirror_pull.run(
      [&]() -> std::expected<void, std::string> {
        CloudCache fresh;
        // The pull fills a local mirror, so the held one stays readable during the network call
        // and is untouched when the pull fails.
        if (auto pulled = pull_changes(state.http_client, env.api_origin, token, fresh); !pulled)
          return pulled;
        // Measured before fresh is moved into the install.
        const std::size_t pulled_bytes = record_bytes(fresh);
        auto installed = install_pulled_cache(state, std::move(fresh), env.monotonic());
        // The install has returned by now, so the replaced mirror is already freed when the trim
        // runs.
        give_back_after_pull(pulled_bytes);
        return installed;
      },
      fail(text::kReadFailed));
}

}  // namespace

CloudEnv default_cloud_env() {
  return CloudEnv{build::kApiOrigin, local_clock_now, std::chrono::steady_clock::now, new_uuid_v4};
}

TodayPayload empty_today_payload(std::string day) {
  TodayPayload payload;
  payload.ready = false;
  payload.day = std::move(day);
  return payload;
}

std::expected<void, std::string> refresh_cloud_cache(state::AppState& state, const CloudEnv& env) {
  auto token = state::session_token(state);
  if (!token) return fail(state::text::kSignInFirst);
  {
    auto guard = state.cloud_cache.lock();
    // A broken lock, or a mirror never pulled, falls through to a pull.
    if (!guard.broken() && guard->last_pull) {
      // duration_cast truncates to whole seconds, so an age of 20.9 s reads as 20 and counts as
      // fresh, while 21.0 s forces a pull.
      auto age =
          std::chrono::duration_cast<std::chrono::seconds>(env.monotonic() - *guard->last_pull);
      if (age.count() <= kFreshPullSeconds) return {};
    }
  }
  return pull_and_install(state, env, *token);
}

// Always pulls, whatever the mirror's age, and builds the snapshot text from the installed mirror
// inside the same lock, so the text matches exactly what was installed.
CommandResult cloud_snapshot(state::AppState& state, state::Desktop&, const CloudEnv& env) {
  return guarded([&]() -> CommandResult {
    auto token = state::session_token(state);
    if (!token) return fail(state::text::kSignInFirst);
    CloudCache fresh;
    if (auto pulled = pull_changes(state.http_client, env.api_origin, *token, fresh); !pulled)
      return std::unexpected(std::move(pulled.error()));
    fresh.last_pull = env.monotonic();
    LocalClock clock = env.clock();

    const std::size_t pulled_bytes = record_bytes(fresh);
    CloudCache held;  // the replaced mirror is freed after the lock is released
    std::string snapshot;
    {
      auto guard = state.cloud_cache.lock();
      if (guard.broken()) return fail(text::kSaveFailed);
      held = std::exchange(*guard, CloudCache{});
      CloudCache installed = carry_over_focus_state(std::move(fresh), held);
      snapshot = build_snapshot_text(installed, clock.day, clock.utc_offset);
      *guard = std::move(installed);
    }
    // Frees the replaced mirror here, outside the lock and before the trim.
    held = CloudCache{};
    give_back_after_pull(pulled_bytes);
    return snapshot;
  });
}

CommandResult cloud_apply_local(state::AppState& state, state::Desktop&,
                                const std::optional<json>& tasks,
                                const std::optional<json>& meetings,
                                const std::optional<json>& settings, const CloudEnv& env) {
  return guarded([&]() -> CommandResult {
    auto token = state::session_token(state);
    if (!token) return fail(state::text::kSignInFirst);
    auto account_id = state::session_account_id(state);

    bool pull_first;
    {
      auto guard = state.cloud_cache.lock();
      // Only a missing first pull, or a broken lock, triggers a pull here; a stale mirror is used
      // as it is.
      pull_first = guard.broken() || !guard->last_pull;
    }
    if (pull_first) {
      if (auto installed = pull_and_install(state, env, *token); !installed)
        return std::unexpected(std::move(installed.error()));
    }

    LocalClock clock = env.clock();
    SyncBatch batch;
    {
      auto guard = state.cloud_cache.lock();
      if (guard.broken()) return fail(text::kReadFailed);
      // map_local_changes takes the mirror by reference and updates its records and shown ids
      // before the push, so the mirror already holds these changes even when the push then fails.
      batch = map_local_changes(*guard, tasks, meetings, settings, clock.now, clock.utc_offset,
                                account_id);
    }
    if (auto pushed = push_changes(state.http_client, env.api_origin, *token, batch); !pushed)
      return std::unexpected(std::move(pushed.error()));
    // Success carries no data, only the JSON text null.
    return std::string("null");
  });
}

CommandResult cloud_today(state::AppState& state, state::Desktop&, const CloudEnv& env) {
  return guarded([&]() -> CommandResult {
    LocalClock clock = env.clock();
    // Without a session the page gets an empty, not-ready payload rather than an error.
    if (!state::session_token(state)) return to_json_text(empty_today_payload(clock.day));
    if (auto refreshed = refresh_cloud_cache(state, env); !refreshed)
      return std::unexpected(std::move(refreshed.error()));
    auto guard = state.cloud_cache.lock();
    if (guard.broken()) return fail(text::kReadFailed);
    return build_today_text(*guard, clock.day, clock.utc_offset, clock.time);
  });
}

CommandResult cloud_toggle_task(state::AppState& state, state::Desktop& desktop,
                                const std::string& id, const CloudEnv& env) {
  return guarded([&]() -> CommandResult {
    auto token = state::session_token(state);
    if (!token) return fail(state::text::kSignInFirst);
    if (auto refreshed = refresh_cloud_cache(state, env); !refreshed)
      return std::unexpected(std::move(refreshed.error()));
    LocalClock clock = env.clock();

    SyncBatch batch;
    {
      auto guard = state.cloud_cache.lock();
      if (guard.broken()) return fail(text::kReadFailed);
      auto toggled = toggle_task_record(guard->tasks, id, clock.now);
      if (!toggled) return std::unexpected(std::move(toggled.error()));
      batch.tasks.push_back(std::move(*toggled));
    }

    // A failed push shows a desktop notification and returns the push error; the today view is not
    // rebuilt.
    if (auto pushed = push_changes(state.http_client, env.api_origin, *token, batch); !pushed) {
      desktop.notify(build::kDisplayName, text::kTaskNotSaved);
      return std::unexpected(std::move(pushed.error()));
    }
    // On success every window is told that the tasks changed, then the today view is rebuilt from
    // the mirror under a fresh lock.
    desktop.emit_all(kWidgetsChangedEvent, "tasks");
    auto guard = state.cloud_cache.lock();
    if (guard.broken()) return fail(text::kReadFailed);
    return build_today_text(*guard, clock.day, clock.utc_offset, clock.time);
  });
}

CommandResult focus_set(state::AppState& state, state::Desktop& desktop, bool running,
                        std::int64_t left, std::int64_t total,
                        const std::optional<std::string>& task, const CloudEnv& env) {
  return guarded([&]() -> CommandResult {
    LocalClock clock = env.clock();
    SyncBatch batch;
    {
      auto guard = state.cloud_cache.lock();
      if (guard.broken()) return fail(text::kReadFailed);
      // The focus session is built against the mirror before any session check, so focus also
      // works when signed out.
      batch.focus_sessions.push_back(
          update_focus_session(*guard, running, left, total, task, clock.now, env.new_focus_id));
    }
    FocusState focus;
    {
      auto guard = state.cloud_cache.lock();
      if (guard.broken()) return fail(text::kReadFailed);
      focus = focus_state_from_cache(*guard);
    }
    // Without a session the focus state is returned with no push; a failed push only notifies, and
    // the same state is still returned.
    auto token = state::session_token(state);
    if (!token) return to_json_text(focus);
    if (!push_changes(state.http_client, env.api_origin, *token, batch))
      desktop.notify(build::kDisplayName, text::kFocusNotSaved);
    return to_json_text(focus);
  });
}

// Each overload below runs its command with default_cloud_env.
CommandResult cloud_snapshot(state::AppState& state, state::Desktop& desktop) {
  return cloud_snapshot(state, desktop, default_cloud_env());
}

CommandResult cloud_apply_local(state::AppState& state, state::Desktop& desktop,
                                const std::optional<json>& tasks,
                                const std::optional<json>& meetings,
                                const std::optional<json>& settings) {
  return cloud_apply_local(state, desktop, tasks, meetings, settings, default_cloud_env());
}

CommandResult cloud_today(state::AppState& state, state::Desktop& desktop) {
  return cloud_today(state, desktop, default_cloud_env());
}

CommandResult cloud_toggle_task(state::AppState& state, state::Desktop& desktop,
                                const std::string& id) {
  return cloud_toggle_task(state, desktop, id, default_cloud_env());
}

CommandResult focus_set(state::AppState& state, state::Desktop& desktop, bool running,
                        std::int64_t left, std::int64_t total,
                        const std::optional<std::string>& task) {
  return focus_set(state, desktop, running, left, total, task, default_cloud_env());
}

}  // namespace lumra::cloud
