#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <thread>

#include "web/app_impl.h"
#include "web/facilities/updater.h"
#include "web/scheme.h"

namespace wv {
namespace {

constexpr char kLocalScheme[] = "app";
constexpr char kLocalHost[] = "localhost";

void run_ready(const std::shared_ptr<App::Impl>& impl) {
  if (impl->ready) return;
  impl->ready = true;
  App app(impl);
  for (auto& plugin : impl->spec.plugins) plugin->on_ready(app);
  if (impl->spec.setup) {
    Outcome status = impl->spec.setup(app);
    if (!status) {
      std::fprintf(stderr, "Failed to setup app: %s\n", status.error().c_str());
      std::fflush(stderr);
      impl->exit_code = 1;
      // Nothing the setup built survives: leave at once.
      _exit(1);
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
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.emplace_back(argv[i] ? argv[i] : "");
  g_strfreev(argv);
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
}

void trust_extra_certificate(App::Impl& impl) {
  if (impl.spec.extra_cert_file.empty()) return;
  GError* error = nullptr;
  GTlsCertificate* cert =
      g_tls_certificate_new_from_file(impl.spec.extra_cert_file.c_str(), &error);
  if (!cert) {
    if (error) g_error_free(error);
    return;
  }
  for (const auto& host : impl.spec.extra_cert_hosts)
    webkit_web_context_allow_tls_certificate_for_host(impl.web_context, cert, host.c_str());
  g_object_unref(cert);
}

void on_startup(GApplication*, gpointer data) {
  auto* impl = static_cast<App::Impl*>(data);
  g_application_hold(G_APPLICATION(impl->gtk_app));

  // One web context for every window; its storage lives under the application's
  // identifier in the user's data and cache directories.
  std::string data_dir =
      std::string(g_get_user_data_dir()) + "/" + impl->spec.identifier + "/webview";
  std::string cache_dir =
      std::string(g_get_user_cache_dir()) + "/" + impl->spec.identifier + "/webview";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  impl->web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  register_local_scheme(impl->web_context, kLocalScheme, impl->spec.assets);
  trust_extra_certificate(*impl);
}

}  // namespace

int App::run(AppSpec spec, int argc, char** argv) {
  auto impl = std::make_shared<Impl>();
  impl->weak_self = impl;
  impl->spec = std::move(spec);
  for (int i = 0; i < argc; ++i) impl->args.emplace_back(argv[i] ? argv[i] : "");
  for (auto& [type, value] : impl->spec.states) impl->states[type] = value;
  impl->spec.plugins.insert(impl->spec.plugins.begin(), make_first_load_watch(impl.get()));
  unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  impl->workers = new WorkerPool(cores);
  impl->blocking = new WorkerPool(16);

  impl->gtk_app =
      gtk_application_new(impl->spec.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(impl->gtk_app, "startup", G_CALLBACK(on_startup), impl.get());
  g_signal_connect(impl->gtk_app, "command-line", G_CALLBACK(on_command_line), impl.get());
  g_signal_connect(impl->gtk_app, "shutdown", G_CALLBACK(on_shutdown), impl.get());

  int status = g_application_run(G_APPLICATION(impl->gtk_app), argc, argv);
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
    g_application_quit(G_APPLICATION(impl->gtk_app));
  });
}

void App::restart() const {
  auto impl = impl_;
  run_on_main([impl] {
    App app(impl);
    for (auto& plugin : impl->spec.plugins) plugin->on_exit(app);
    std::vector<char*> argv;
    for (auto& a : impl->args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The new process must be able to take the application's bus name.
    g_dbus_connection_flush_sync(g_application_get_dbus_connection(G_APPLICATION(impl->gtk_app)),
                                 nullptr, nullptr);
    // The program's file as it is named now: after an update, /proc/self/exe would start
    // the replaced program again.
    auto program = program_file();
    if (!program.empty()) execv(program.c_str(), argv.data());
    execv("/proc/self/exe", argv.data());
    _exit(1);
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

void App::spawn(std::function<void()> work) const {
  impl_->workers->post(std::move(work));
}

void App::spawn_blocking(std::function<void()> work) const {
  impl_->blocking->post(std::move(work));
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
