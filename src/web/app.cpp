// App: its run (the toolkit, the application object, the event loop), its life from start-up
// to shutdown, the one web context of its windows, and the handle's calls.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include <gio/gio.h>

#include "web/allocator.h"
#include "web/detail/app_impl.h"
#include "web/detail/application_type.h"
#include "web/detail/page_module_place.h"
#include "web/detail/scheme.h"
#include "web/runtime_dir.h"
#include "base/diagnostic.h"
#include "base/files.h"
#include "base/process.h"

namespace wv {
namespace {

constexpr char kLocalScheme[] = "app";
constexpr char kLocalHost[] = "localhost";

// Reports a failure to build or start the application; gives the exit status.
int fail(const AppSpec& spec, const std::string& error) {
  int status = 1;
  if (spec.fatal)
    status = spec.fatal(error);
  else
    base::write_stderr_line(error);
  std::fflush(stderr);
  return status;
}

void run_ready(const std::shared_ptr<App::Impl>& impl) {
  if (impl->ready) return;
  impl->ready = true;
  App app(impl);
  for (auto& plugin : impl->spec.plugins) plugin->on_ready(app);
  if (impl->spec.setup) {
    Outcome status = impl->spec.setup(app);
    if (!status) {
      // Nothing the setup built survives: leave at once.
      _exit(fail(impl->spec, "Failed to setup app: " + status.error()));
    }
  }
}

int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto impl = static_cast<App::Impl*>(data)->self();
  if (!impl) return 0;
  if (!g_application_command_line_get_is_remote(command_line)) {
    run_ready(impl);
    return 0;
  }
  // A second launch: its arguments and working directory go to the running instance.
  int argc = 0;
  g_auto(GStrv) argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  if (impl->spec.second_instance) {
    App app(impl);
    impl->spec.second_instance(app, args, cwd ? cwd : "");
  }
  return 0;
}

void on_shutdown(GApplication*, gpointer data) {
  auto impl = static_cast<App::Impl*>(data)->self();
  if (!impl) return;
  App app(impl);
  for (auto& plugin : impl->spec.plugins) plugin->on_exit(app);
  report_stale_calls(*impl);
}

void trust_extra_certificate(App::Impl& impl) {
  if (impl.spec.extra_cert_file.empty()) return;
  g_autoptr(GError) error = nullptr;
  impl.extra_cert = g_tls_certificate_new_from_file(impl.spec.extra_cert_file.c_str(), &error);
  if (error) {
    base::write_stderr_line("wv: the extra certificate " + impl.spec.extra_cert_file +
                            " can't be read, no host is trusted with it: " + error->message);
  }
  renew_extra_trust(impl);
}

// The application's folders in the user's data or cache directory and the web views'
// folder in it, for the user alone (also when an earlier run left them open to others).
std::string own_web_folder(const std::string& base, const std::string& identifier) {
  const std::filesystem::path app_dir = std::filesystem::path(base) / identifier;
  const std::filesystem::path web_dir = app_dir / "webview";
  for (const auto& dir : {app_dir, web_dir}) {
    if (auto made = base::make_private_dir(dir); !made) break;  // WebKit makes what is missing
  }
  return web_dir.string();
}

void on_startup(GApplication*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  g_application_hold(impl->application);

  // One web context for every window; its storage lives under the application's
  // identifier in the user's data and cache directories.
  std::string data_dir = own_web_folder(g_get_user_data_dir(), impl->spec.identifier);
  std::string cache_dir = own_web_folder(g_get_user_cache_dir(), impl->spec.identifier);
  g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl->web_context = webkit_web_context_new_with_website_data_manager(manager);
  // The page module carries the pages' calls; every web process loads it as it starts.
  auto module = place_page_module({runtime_dir(), g_get_user_cache_dir()}, impl->spec.identifier,
                                  page_module_bytes());
  if (module) {
    webkit_web_context_set_web_extensions_directory(impl->web_context, module->c_str());
  } else {
    std::string why = "wv: no page module, pages can't call the application: " + module.error();
    base::write_stderr_line(why);
  }
  register_local_scheme(impl->web_context, kLocalScheme, impl->spec.assets);
  // The extra certificate is read when the loop first runs, ahead of anything else on it: a
  // page's web process gets its connection to the network process through this loop, so no
  // page reaches a host before then. Reading it starts the TLS back end, which need not
  // hold up the start of the first page.
  if (!impl->spec.extra_cert_file.empty()) {
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          trust_extra_certificate(*static_cast<App::Impl*>(data));
          return G_SOURCE_REMOVE;
        },
        impl, nullptr);
  }
}

}  // namespace

void renew_extra_trust(const App::Impl& app) {
  WV_ASSERT_MAIN();
  if (!app.extra_cert || !app.web_context) return;
  for (const auto& host : app.spec.extra_cert_hosts)
    webkit_web_context_allow_tls_certificate_for_host(app.web_context, app.extra_cert,
                                                      host.c_str());
}

int App::run(AppSpec spec, int argc, char** argv) {
  // This process runs no page scripts: its JavaScript engine only carries the results of
  // scripts evaluated in a page, and without the JIT it keeps no executable pool or compiled
  // stubs, about 1 MiB.
  // The web process, which runs the pages, keeps its own settings. The engine takes options
  // only before its first use in the process (later it faults), hence at the first run.
  static std::once_flag engine_options;
  std::call_once(engine_options, [] { jsc_options_set_boolean(JSC_OPTIONS_USE_JIT, FALSE); });

  // The toolkit first, named as the event loop would name it: without a display nothing
  // can run, and the toolkit's own start would end the process with a status of its own.
  if (g_get_prgname() == nullptr && argc > 0 && argv[0] != nullptr) {
    g_autofree gchar* name = g_path_get_basename(argv[0]);
    g_set_prgname(name);
  }
  keep_launch_startup_id();
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = g_getenv("DISPLAY");
    return fail(spec, std::string("cannot open display: ") + (display ? display : ""));
  }
  if (spec.toolkit_started) spec.toolkit_started();

  auto impl = std::make_shared<Impl>();
  impl->weak_self = impl;
  impl->spec = std::move(spec);
  for (int i = 0; i < argc; ++i) impl->args.emplace_back(argv[i] ? argv[i] : "");
  for (auto& [type, value] : impl->spec.states) impl->states[type] = value;
  impl->spec.plugins.insert(impl->spec.plugins.begin(), make_first_load_watch(impl.get()));

  impl->application = new_application(impl->spec.identifier);
  g_signal_connect(impl->application, "startup", G_CALLBACK(on_startup), impl.get());
  g_signal_connect(impl->application, "command-line", G_CALLBACK(on_command_line), impl.get());
  g_signal_connect(impl->application, "shutdown", G_CALLBACK(on_shutdown), impl.get());

  g_autoptr(GError) error = nullptr;
  if (!g_application_register(impl->application, nullptr, &error))
    return fail(impl->spec, error->message);
  int status = g_application_run(impl->application, argc, argv);
  if (impl->ready) status = impl->exit_code;
  // Windows, web views and pools are left to the end of the process.
  return status;
}

std::optional<Window> App::window(const std::string& label) const {
  std::lock_guard<std::mutex> g(impl_->windows_mutex);
  auto it = impl_->windows.find(label);
  if (it == impl_->windows.end()) return std::nullopt;
  return Window(it->second);
}

std::vector<Window> App::windows() const {
  std::lock_guard<std::mutex> g(impl_->windows_mutex);
  std::vector<Window> out;
  for (auto& [label, w] : impl_->windows) out.emplace_back(w);
  return out;
}

Result<Window> App::create_window(const WindowOptions& options) const {
  Result<Window> out = std::unexpected(std::string("window not built"));
  auto impl = impl_;
  run_on_main_sync([&] { out = build_window(impl, options); });
  return out;
}

void App::emit(const std::string& event, const Json& payload) const {
  for (auto& w : windows()) w.emit(event, payload);
}

void App::emit_to(const std::string& label, const std::string& event, const Json& payload) const {
  if (auto w = window(label)) w->emit(event, payload);
}

void App::exit(int code) const {
  auto impl = impl_;
  run_on_main([impl, code] {
    impl->exit_code = code;
    g_application_quit(impl->application);
  });
}

void App::restart() const {
  auto impl = impl_;
  run_on_main([impl] {
    App app(impl);
    for (auto& plugin : impl->spec.plugins) plugin->on_exit(app);
    // The new process must be able to take the application's bus name.
    g_dbus_connection_flush_sync(g_application_get_dbus_connection(impl->application), nullptr,
                                 nullptr);
    base::exec_program(impl->args);
  });
}

std::string App::local_origin() {
  return std::string(kLocalScheme) + "://" + kLocalHost;
}

std::string App::local_url(std::string_view path) {
  std::string url = local_origin();
  if (!path.starts_with("/")) url += "/";
  url += path;
  return url;
}

const std::vector<std::string>& App::args() const {
  return impl_->args;
}

namespace {

// Tasks that wait on the network hold their thread while they wait: the bound is far above
// what the commands of a few windows need. A thread ends after 30 s without work, so an idle
// program keeps none and the pool shrinks back after a burst; each time a thread has ended
// so, the memory its tasks freed (a TLS handshake's, a sync's) goes back to the system
// instead of staying in the allocator until the next burst of work.
constexpr unsigned kMaxWorkers = 64;
constexpr unsigned kMaxBlocking = 16;
constexpr std::chrono::seconds kIdleLinger{30};
// A page that calls again as soon as each answer comes (one call after another, each quick)
// finds the thread that ran its last call still awake.
constexpr std::chrono::microseconds kWorkerSpin{100};

WorkerPool& pool(std::atomic<WorkerPool*>& slot, unsigned max_threads,
                 std::chrono::microseconds spin = {}) {
  WorkerPool* current = slot.load(std::memory_order_acquire);
  if (current) return *current;
  WorkerPool::Options options;
  options.max_threads = max_threads;
  options.linger = kIdleLinger;
  options.retired = give_back_free_memory;
  options.spin = spin;
  auto* made = new WorkerPool(std::move(options));
  if (slot.compare_exchange_strong(current, made, std::memory_order_acq_rel)) return *made;
  delete made;  // another thread made it first
  return *current;
}

}  // namespace

void App::spawn(std::function<void()> work) const {
  pool(impl_->workers, kMaxWorkers, kWorkerSpin).post(std::move(work));
  handed_to_worker();
}

void App::spawn_blocking(std::function<void()> work) const {
  pool(impl_->blocking, kMaxBlocking).post(std::move(work));
}

void App::put_state(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard<std::mutex> g(impl_->state_mutex);
  impl_->states[type] = std::move(value);
}

std::shared_ptr<void> App::get_state(std::type_index type) const {
  std::lock_guard<std::mutex> g(impl_->state_mutex);
  auto it = impl_->states.find(type);
  return it == impl_->states.end() ? nullptr : it->second;
}

Plugin* App::plugin(std::string_view name) const {
  return find_plugin(*impl_, name);
}

Plugin* find_plugin(const App::Impl& app, std::string_view name) {
  for (auto& p : app.spec.plugins)
    if (p->name() == name) return p.get();
  return nullptr;
}

}  // namespace wv
