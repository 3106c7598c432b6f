// The web-view layer: one GTK application with web-view windows, a local page origin,
// a checked command channel from pages to native handlers, and events to pages.
//
// Threading: GTK and WebKit objects live on the main thread only. App and Window handles
// may be used from any thread: their calls are posted to the main loop and, when they
// need an answer, wait for it (called on the main thread they run at once).
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/assets.h"
#include "web/call.h"
#include "web/main_thread.h"

namespace wv {

using Json = nlohmann::json;
template <class T>
using Result = std::expected<T, std::string>;
using Outcome = std::expected<void, std::string>;

// Answers one page call, exactly once, from any thread. Dropping it unanswered rejects
// the call.
class Responder {
 public:
  struct Impl;
  explicit Responder(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  // The result as JSON.
  void resolve(const Json& value) const;
  // A result already serialised as JSON text (for records with a fixed field order).
  void resolve_raw(std::string json_text) const;
  void reject(std::string message) const;

 private:
  std::shared_ptr<Impl> impl_;
};

// The work area of a monitor, in physical pixels, and its scale factor.
struct MonitorInfo {
  int x = 0, y = 0, width = 0, height = 0;
  int scale = 1;
};

struct WindowOptions {
  std::string label;
  // An application-relative path under the local page origin ("index.html"), or a
  // whole URL.
  std::string page;
  std::string title;
  int width = 800, height = 600;  // inner size, logical pixels
  std::optional<std::pair<int, int>> min_size;
  bool centered = false;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool transparent = false;
  // Run in the main frame of every page, at document start, before the page's scripts.
  std::string init_script;
};

class App;

class Window {
 public:
  struct Impl;
  explicit Window(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  const std::string& label() const;
  // Also loads the page again when it was left empty after its web process ended.
  Outcome show() const;
  Outcome hide() const;
  Outcome minimize() const;
  Outcome unminimize() const;
  Outcome set_focus() const;
  // Brings the window forward in one call: unminimises it, shows it (see show) and gives it
  // the input focus.
  Outcome present() const;
  Result<bool> is_visible() const;
  Outcome set_position(double x, double y) const;       // logical pixels
  Outcome set_size(double width, double height) const;  // logical inner size
  Result<std::pair<int, int>> inner_size() const;       // logical
  Result<std::pair<int, int>> position() const;         // logical
  Outcome set_title(const std::string& title) const;
  Outcome navigate(const std::string& url) const;
  // The page's URL, also while its web process has ended.
  Result<std::string> url() const;
  Outcome start_dragging() const;
  // The monitor that holds most of this window (of the place it will be shown at, while it
  // is not on screen), or nothing when unknown.
  std::optional<MonitorInfo> monitor() const;
  // Runs script in the page's main frame; `done` gets its result as JSON text ("null" for
  // undefined), or the error, on the main thread.
  void evaluate_async(const std::string& script,
                      std::function<void(Result<std::string>)> done) const;
  // Emits an event to this window only.
  void emit(const std::string& event, const Json& payload) const;

  // Native handles, main thread only (for facilities).
  void* gtk_window() const;

 private:
  friend class App;
  std::shared_ptr<Impl> impl_;
};

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Unfocused, Destroyed, PageGone };
  Kind kind;
  // Set by a CloseRequested handler to keep the window open.
  bool prevent_close = false;
  // PageGone: the web process that ran the window's page has ended (it crashed, or the system
  // ended it), and the window shows nothing. `reload` says whether the framework loads the
  // page again: it does, unless it has already done so as often as AppSpec::page_reloads
  // allows; the page then stays empty until the window is next shown or navigated.
  bool reload = false;
};

// How often a window's page is loaded again after its web process has ended: at most `times`
// within `period`.
struct PageReloads {
  int times = 3;
  std::chrono::milliseconds period{std::chrono::minutes(1)};
};

// A module of the framework or a desktop facility that serves "plugin:<name>|<command>".
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  // Called on the main thread once the event loop is ready, before the setup step.
  virtual void on_ready(App&) {}
  // Called on the main thread as the application exits.
  virtual void on_exit(App&) {}
  // Called on the main thread when a window has been built, before it is first shown.
  virtual void on_window_created(App&, Window&, const WindowOptions&) {}
  // Serves a call that passed the check. False: no such command.
  virtual bool handle(App&, const CallContext&, const Responder&) { return false; }
};

struct AppSpec {
  std::string identifier;  // the D-Bus name of the application
  std::shared_ptr<const AssetSource> assets;
  std::shared_ptr<const CallGuard> guard;
  std::vector<std::string_view> global_scripts;  // run before the page's own scripts
  std::vector<std::unique_ptr<Plugin>> plugins;
  // Hosts whose TLS certificate is trusted from this PEM file (test builds). The trust lives
  // in the web views' network process, whose successor, should it end, knows nothing of it:
  // it is given again before each navigation of a window.
  std::string extra_cert_file;
  std::vector<std::string> extra_cert_hosts;

  // The state store's first values (see App::manage).
  std::vector<std::pair<std::type_index, std::shared_ptr<void>>> states;
  template <class T>
  void manage(std::shared_ptr<T> value) {
    states.emplace_back(std::type_index(typeid(T)), std::move(value));
  }

  // Called on the main thread once the toolkit has started, before the application
  // registers on the session bus.
  std::function<void()> toolkit_started;
  std::function<Outcome(App&)> setup;
  // The dispatcher of the application's own commands. False: not found.
  std::function<bool(App&, const CallContext&, const Responder&)> commands;
  std::function<void(App&, Window&, WindowEvent&)> window_events;
  PageReloads page_reloads;
  // A second launch of the program: its arguments and working directory.
  std::function<void(App&, const std::vector<std::string>&, const std::string&)> second_instance;
  // The application could not be built or its event loop could not start (no display, no
  // registration, a failed setup step): given the framework's error text, it reports it and
  // gives the process's exit status. Without it the text goes to standard error, status 1.
  std::function<int(const std::string&)> fatal;
  // Work handed to App::after_first_load runs at the latest this long after the event loop
  // is ready, should no page finish loading before then.
  std::chrono::milliseconds first_load_limit{std::chrono::seconds(15)};
};

class App {
 public:
  struct Impl;
  explicit App(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Builds the application, runs its event loop and returns the exit status. A second
  // launch hands its arguments to the running instance and returns 0. An application that
  // can't be built or started goes to AppSpec::fatal. The first run in a process must come
  // before any other use of the JavaScript engine in it.
  static int run(AppSpec spec, int argc, char** argv);

  std::optional<Window> window(const std::string& label) const;
  std::vector<Window> windows() const;
  Result<Window> create_window(const WindowOptions& options) const;
  // Events to every window, or to one.
  void emit(const std::string& event, const Json& payload) const;
  void emit_to(const std::string& label, const std::string& event, const Json& payload) const;
  // Ends the event loop; run() returns the code. The exit handlers run first.
  void exit(int code) const;
  // Ends the process and starts the same program again with the same arguments.
  void restart() const;

  // The local page origin ("app://localhost") and the URL of a local page.
  static std::string local_origin();
  static std::string local_url(std::string_view path);

  // The process's own arguments, program path first.
  const std::vector<std::string>& args() const;

  // Runs work once on the main thread when the first page load of any window has ended
  // (loaded or failed), or once AppSpec::first_load_limit has passed without one; at once
  // when that moment is behind. For start-up work that must not compete with the first page.
  void after_first_load(std::function<void()> work) const;

  // Runs work on the worker pool; blocking waits go to the blocking pool.
  void spawn(std::function<void()> work) const;
  void spawn_blocking(std::function<void()> work) const;

  // Typed state store.
  template <class T>
  void manage(std::shared_ptr<T> value) const {
    put_state(std::type_index(typeid(T)), std::move(value));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(get_state(std::type_index(typeid(T))));
  }

  // The plugin registered under this name, or null.
  Plugin* plugin(std::string_view name) const;

  // Removes everything the web views keep for the site of an origin ("https://host[:port]"):
  // local and session storage, databases, cookies, caches. `done` runs on the main thread
  // when the data is gone, or with the failure's text.
  void remove_site_data(const std::string& origin, std::function<void(Outcome)> done) const;

 private:
  void put_state(std::type_index type, std::shared_ptr<void> value) const;
  std::shared_ptr<void> get_state(std::type_index type) const;
  std::shared_ptr<Impl> impl_;
};

}  // namespace wv
