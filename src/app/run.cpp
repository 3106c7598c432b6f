#include "app/run.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/facilities.h"
#include "app/handlers.h"
#include "app/setup.h"
#include "app/texts.h"
#include "app/tray.h"
#include "app/windows.h"
#include "auth/session_store.h"
#include "auth/sign_in.h"
#include "state/app_state.h"
#include "facilities/notifications.h"
#include "facilities/window_state.h"
#include "context/app_context.h"
#include "web/allocator.h"
#include "web/plugins.h"
#include "base/diagnostic.h"
#include "base/process.h"
#include "config/build_config.h"

namespace lumra::app {
namespace {

// The status of a process that could not start.
constexpr int kFatalStatus = 101;

std::string program_path(const std::vector<std::string>& args) {
  if (auto exe = base::executable_path(); !exe.empty()) return exe;
  return args.empty() ? std::string(build::kBinaryName) : args.front();
}

// Hosts of the stand-in planner whose test certificate the local build trusts.
std::vector<std::string> extra_cert_hosts() {
  std::vector<std::string> hosts;
  for (std::string origin : {std::string(build::kApiOrigin), std::string(build::kWebOrigin),
                             std::string(build::kUpdateEndpoint)}) {
    auto start = origin.find("://");
    if (start == std::string::npos) continue;
    std::string host = origin.substr(start + 3);
    host = host.substr(0, host.find_first_of("/:"));
    hosts.push_back(host);
  }
  return hosts;
}

// The stored session's restore, on a thread of its own; whatever fails leaves the user
// signed out. The thread opens the session bus connection at once, beside the toolkit's own
// start (the application's registration takes the same connection). Its keyring calls wait
// until the toolkit has started: beside it, their round trips slow the toolkit's own to the
// display server. The restore is waited for at the latest when it is dropped.
class SessionRestore {
 public:
  explicit SessionRestore(std::shared_ptr<state::AppState> state)
      : thread_([this, state = std::move(state)] {
          auth::connect_keyring();
          {
            std::unique_lock lock(mutex_);
            toolkit_up_.wait(lock, [this] { return toolkit_started_; });
          }
          auth::restore_session(*state);
        }) {}
  ~SessionRestore() { join(); }

  void toolkit_started() {
    {
      std::lock_guard lock(mutex_);
      toolkit_started_ = true;
    }
    toolkit_up_.notify_all();
  }
  // Also when the toolkit never started: the restore then runs at once.
  void join() {
    toolkit_started();
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable toolkit_up_;
  bool toolkit_started_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

// A second launch: the deep-link facility takes a launch with exactly one link first,
// records it and sends its new-URL event; then the program's own handler.
void hand_over_second_launch(wv::App& app, const Facilities& facilities,
                             const std::vector<std::string>& launch_args, const std::string& cwd) {
  if (auto url = facilities.deep_links->handle_second_launch(launch_args))
    handle_deep_link_event(app, wv::DeepLinks::new_url_payload({*url}).dump());
  handle_second_instance(app, launch_args, cwd);
}

// The page-facing modules, in order: the framework's own (events, windows, web views,
// notifications), then the facilities' (autostart, deep links, window geometry).
void add_plugins(wv::AppSpec& spec, const std::shared_ptr<Facilities>& facilities) {
  spec.plugins.push_back(wv::make_event_plugin());
  spec.plugins.push_back(wv::make_window_plugin());
  spec.plugins.push_back(wv::make_webview_plugin());
  spec.plugins.push_back(wv::make_notification_plugin(
      [notifier = facilities->notifier](const std::string& title, const std::string& body) {
        notify(*notifier, title, body);
      }));
  add_facility_plugins(spec, facilities);
  wv::WindowStateOptions geometry;
  geometry.identifier = build::kIdentifier;
  geometry.denylist = {kGlanceWindow, kMiniWindow};
  spec.plugins.push_back(wv::make_window_state_plugin(geometry));
}

// The program's state and handlers: the shared state and the notifier in the state store,
// the setup step (after the session restore), the dispatcher, the window events, then Hinted.
void install_handlers(wv::AppSpec& spec, std::shared_ptr<state::AppState> state,
                      std::shared_ptr<Facilities> facilities,
                      std::shared_ptr<SessionRestore> restored) {
  spec.manage(std::move(state));
  spec.manage(facilities->notifier);
  spec.toolkit_started = [restored] { restored->toolkit_started(); };
  spec.setup = [facilities, restored](wv::App& app) {
    restored->join();
    return setup_app(app, *facilities);
  };
  spec.commands = invoke_dispatch;
  spec.window_events = handle_window_event;
  // A page whose web process ends is loaded again at most 3 times a minute.
  spec.page_reloads = {3, std::chrono::minutes(1)};
  spec.manage(std::make_shared<Hinted>());
  // An application that can't be built or started (no display, a failed setup step).
  spec.fatal = [](const std::string& error) {
    base::write_stderr_line(std::string("error while running ") + text::kProductName + ": " +
                            error);
    return kFatalStatus;
  };
}

// The application context, built on a thread of its own with an 8 MiB stack, and handed to
// the framework: the pages' assets, the permission check, the global scripts, the context
// itself and the package version. False when it could not be built (reported).
bool hand_over_context(wv::AppSpec& spec) {
  auto built = context::build_app_context_on_thread(context::AssetStore::embedded_store());
  if (!built) {
    base::write_stderr_line(built.error());
    return false;
  }
  auto ctx = std::make_shared<const context::AppContext>(std::move(*built));
  spec.assets = std::shared_ptr<const wv::AssetSource>(ctx, &ctx->assets);
  spec.guard = std::shared_ptr<const wv::CallGuard>(ctx, &ctx->authority);
  spec.global_scripts = ctx->global_scripts;
  spec.manage(std::const_pointer_cast<context::AppContext>(ctx));
  spec.manage(std::make_shared<PackageVersion>(PackageVersion{ctx->package.version.to_string()}));
  return true;
}

// A local build trusts the stand-in planner's test certificate for its hosts.
void trust_stand_in_certificate(wv::AppSpec& spec) {
  if (!build::kLocalBuild) return;
  spec.extra_cert_file = build::kExtraCertFile;
  spec.extra_cert_hosts = extra_cert_hosts();
}

}  // namespace

std::expected<wv::AppSpec, int> build_program(const std::vector<std::string>& args) {
  auto state = std::make_shared<state::AppState>();
  // The stored session, restored beside the start of the toolkit and the application and
  // waited for before the setup step, ahead of any window, command or handler.
  auto restored = std::make_shared<SessionRestore>(state);
  auto facilities = std::make_shared<Facilities>(make_facilities(args, program_path(args)));

  wv::AppSpec spec;
  spec.identifier = build::kIdentifier;
  spec.second_instance = [facilities](wv::App& app, const std::vector<std::string>& launch_args,
                                      const std::string& cwd) {
    hand_over_second_launch(app, *facilities, launch_args, cwd);
  };
  add_plugins(spec, facilities);
  install_handlers(spec, std::move(state), facilities, std::move(restored));
  if (!hand_over_context(spec)) return std::unexpected(kFatalStatus);
  trust_stand_in_certificate(spec);
  return spec;
}

int run(int argc, char** argv) {
  // Before any thread starts: the worker threads share a few arenas of the allocator.
  wv::bound_allocator_arenas();
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  auto spec = build_program(args);
  if (!spec) return spec.error();
  return wv::App::run(std::move(*spec), argc, argv);
}

}  // namespace lumra::app
