/*
 * Implements the page commands and their table. Handlers that run on the main thread act on
 * windows, the tray and deep links directly. The others go through with_state, which fetches the
 * shared AppState, wraps the app in a ShellDesktop and turns the body's expected text into a raw
 * resolve or a reject. The dispatcher looks commands up in command_table and checks their
 * arguments before any handler runs, so handlers dereference required arguments without testing
 * them.
 */
#include "app/commands.h"

#include "app/desktop.h"
#include "app/handlers.h"
#include "app/texts.h"
#include "app/tray.h"
#include "app/windows.h"
#include "auth/sign_in.h"
#include "cloud/commands.h"
#include "state/app_state.h"
#include "state/http_configs.h"
#include "base/http_client.h"
#include "base/json_writer.h"
#include "base/url.h"
#include "config/build_config.h"

namespace lumra::app {

// The keys are written in this order, so {false, true} gives {"opened":false,"offline":true}.
std::string open_app_result_to_json(const OpenAppResult& r) {
  std::string out;
  base::JsonObjectWriter(out).boolean<"opened">(r.opened).boolean<"offline">(r.offline).close();
  return out;
}

// Uses the probe client configuration and sends a head-only request, so no body is fetched.
bool probe_reachable(const std::string& origin) {
  base::HttpClient probe(lumra::state::probe_client_config());
  base::Request request;
  request.url = origin;
  request.head_only = true;
  auto response = probe.send(request);
  // A transport failure with no response counts as unreachable.
  if (!response) return false;
  // Subtracting 200 and casting to 16 bits folds both bounds into one test: 399 gives 199 and
  // passes, 404 gives 204 and fails, and 199 wraps to 65535 and fails.
  return static_cast<std::uint16_t>(response->status - 200) < 200;
}

namespace {

using T = ArgRule::Type;

// ---- On the main thread ----------------------------------------------------------------

void app_version(wv::App& app, const Args&, const wv::Responder& r) {
  // A missing PackageVersion resolves an empty string rather than rejecting.
  auto version = app.state<PackageVersion>();
  r.resolve(version ? version->text : std::string());
}

void session_status(wv::App& app, const Args&, const wv::Responder& r) {
  auto state = app.state<state::AppState>();
  state::SessionStatus status;
  if (state) {
    // A broken lock or an empty session leaves the status at its default.
    auto guard = state->session.lock();
    if (!guard.broken() && guard->has_value()) status = state::session_status_of(**guard);
  }
  r.resolve_raw(state::session_status_to_json(status));
}

void show_offline(wv::App& app, const Args&, const wv::Responder& r) {
  navigate_main_window(app, "offline=1");
  r.resolve(nullptr);
}

void widget_open(wv::App& app, const Args& args, const wv::Responder& r) {
  // Any glance window is hidden before the link is handled, and a failure to hide is ignored.
  if (auto glance = app.window(kGlanceWindow)) (void)glance->hide();
  // The url key is required, so the dispatcher has already rejected calls without it.
  handle_deep_link(app, *args.string("url"));
  r.resolve(nullptr);
}

void widget_mini(wv::App& app, const Args& args, const wv::Responder& r) {
  auto show = args.boolean("show");
  // An absent show toggles the mini window, true shows it and false hides it.
  show_mini_window(app, !show ? MiniMode::Toggle : *show ? MiniMode::Show : MiniMode::Hide);
  r.resolve(nullptr);
}

void widget_quick_add(wv::App& app, const Args&, const wv::Responder& r) {
  quick_add(app);
  r.resolve(nullptr);
}

void widget_tray_title(wv::App& app, const Args& args, const wv::Responder& r) {
  // The title is optional, and an absent one is passed on as nullopt.
  set_tray_title(app, kTrayId, args.string("title"));
  r.resolve(nullptr);
}

// ---- On the pools ------------------------------------------------------------------------

// Runs a command body that needs the shared state and the desktop; answers the JSON text
// it gives, or its error.
template <class Body>
void with_state(wv::App& app, const wv::Responder& r, Body body) {
  auto state = app.state<state::AppState>();
  // Without managed state, every state-backed command rejects with this text.
  if (!state) return r.reject("state not managed");
  // A fresh ShellDesktop wraps a copy of the app handle for each call.
  ShellDesktop desktop(app);
  std::expected<std::string, std::string> out = body(*state, desktop);
  // The body's text is already JSON, so it is resolved raw.
  if (out)
    r.resolve_raw(std::move(*out));
  else
    r.reject(std::move(out.error()));
}

void open_app(wv::App& app, const Args&, const wv::Responder& r) {
  with_state(app, r,
             [&](state::AppState& state, ShellDesktop&) -> std::expected<std::string, std::string> {
               // Without a session token the command fails before any network traffic.
               if (!state::session_token(state)) return std::unexpected(state::text::kSignInFirst);
               // When take_web_client_hold reports true, the answer is offline without a probe.
               if (take_web_client_hold()) return open_app_result_to_json({false, true});
               // An unreachable origin gives the same answer, not opened and offline, rather than
               // an error.
               if (!probe_reachable(build::kWebOrigin))
                 return open_app_result_to_json({false, true});
               auto main = app.window(kMainWindow);
               if (!main) return std::unexpected(text::kWindowNotOpen);
               // The web origin is normalized before navigation, and a failure rejects with the
               // bad-address text.
               auto url = base::normalize_url(build::kWebOrigin);
               if (!url) return std::unexpected(text::kBadAppAddress);
               if (auto done = main->navigate(*url); !done) return std::unexpected(done.error());
               return open_app_result_to_json({true, false});
             });
}

void sign_in(wv::App& app, const Args& args, const wv::Responder& r) {
  with_state(app, r,
             [&](state::AppState& state,
                 ShellDesktop& desktop) -> std::expected<std::string, std::string> {
               // This may wait a long time for the browser, which is why the table puts sign_in on
               // the blocking pool.
               auto out = auth::sign_in(state, desktop, *args.string("provider"));
               if (!out) return std::unexpected(out.error());
               return state::session_status_to_json(*out);
             });
}

void sign_out(wv::App& app, const Args&, const wv::Responder& r) {
  with_state(app, r,
             [&](state::AppState& state,
                 ShellDesktop& desktop) -> std::expected<std::string, std::string> {
               auto out = auth::sign_out(state, desktop);
               if (!out) return std::unexpected(out.error());
               // The JSON literal null is the answer on success.
               return std::string("null");
             });
}

void cloud_snapshot(wv::App& app, const Args&, const wv::Responder& r) {
  with_state(app, r, [](state::AppState& state, ShellDesktop& desktop) {
    return cloud::cloud_snapshot(state, desktop);
  });
}

void cloud_apply_local(wv::App& app, const Args& args, const wv::Responder& r) {
  with_state(app, r, [&](state::AppState& state, ShellDesktop& desktop) {
    // Each value may be nullopt when its key was absent or null.
    return cloud::cloud_apply_local(state, desktop, args["tasks"], args["meetings"],
                                    args["settings"]);
  });
}

void cloud_today(wv::App& app, const Args&, const wv::Responder& r) {
  with_state(app, r, [](state::AppState& state, ShellDesktop& desktop) {
    return cloud::cloud_today(state, desktop);
  });
}

void cloud_toggle_task(wv::App& app, const Args& args, const wv::Responder& r) {
  with_state(app, r, [&](state::AppState& state, ShellDesktop& desktop) {
    return cloud::cloud_toggle_task(state, desktop, *args.string("id"));
  });
}

void focus_set(wv::App& app, const Args& args, const wv::Responder& r) {
  with_state(app, r, [&](state::AppState& state, ShellDesktop& desktop) {
    // The keys running, left and total are required and dereferenced, while task is optional.
    return cloud::focus_set(state, desktop, *args.boolean("running"), *args.whole("left"),
                            *args.whole("total"), args.string("task"));
  });
}

}  // namespace

std::span<const CommandInfo> command_table() {
  // The table is built once and lives for the whole program, so the pointers that find_command
  // returns stay valid in spawned tasks.
  static const std::vector<CommandInfo> table = {
      {"app_version", Runs::Main, {}, app_version},
      {"session_status", Runs::Main, {}, session_status},
      {"show_offline", Runs::Main, {}, show_offline},
      {"widget_open", Runs::Main, {{"url", T::String, true}}, widget_open},
      {"widget_mini", Runs::Main, {{"show", T::Boolean, false}}, widget_mini},
      {"widget_quick_add", Runs::Main, {}, widget_quick_add},
      {"widget_tray_title", Runs::Main, {{"title", T::String, false}}, widget_tray_title},
      {"open_app", Runs::Workers, {}, open_app},
      // The sign-in waits minutes for the browser: the blocking pool keeps it off the workers.
      {"sign_in", Runs::Blocking, {{"provider", T::String, true}}, sign_in},
      {"sign_out", Runs::Workers, {}, sign_out},
      {"cloud_snapshot", Runs::Workers, {}, cloud_snapshot},
      {"cloud_apply_local",
       Runs::Workers,
       {{"tasks", T::Any, false}, {"meetings", T::Any, false}, {"settings", T::Any, false}},
       cloud_apply_local},
      {"cloud_today", Runs::Workers, {}, cloud_today},
      {"cloud_toggle_task", Runs::Workers, {{"id", T::String, true}}, cloud_toggle_task},
      {"focus_set",
       Runs::Workers,
       {{"running", T::Boolean, true},
        {"left", T::WholeNumber, true},
        {"total", T::WholeNumber, true},
        {"task", T::String, false}},
       focus_set},
  };
  // The span views the static vector.
  return table;
}

}  // namespace lumra::app
