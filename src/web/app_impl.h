// Internal state of the application and its windows. Main thread only unless noted.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>

#include "web/app.h"
#include "web/worker_pool.h"

namespace wv {

struct Window::Impl {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::weak_ptr<App::Impl> app;
  bool destroyed = false;
  bool fixed_size = false;  // not resizable by the user
};

struct App::Impl {
  AppSpec spec;
  std::vector<std::string> args;
  GtkApplication* gtk_app = nullptr;
  WebKitWebContext* web_context = nullptr;
  int exit_code = 0;
  bool ready = false;

  mutable std::mutex windows_mutex;  // guards windows (read from any thread)
  std::map<std::string, std::shared_ptr<Window::Impl>> windows;

  mutable std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // The first page load: whether it has ended, and the work waiting for it.
  bool first_load_over = false;
  std::vector<std::function<void()>> after_first_load;

  WorkerPool* workers = nullptr;   // lives until the process ends
  WorkerPool* blocking = nullptr;  // for long waits

  std::shared_ptr<Impl> self() { return weak_self.lock(); }
  std::weak_ptr<Impl> weak_self;
};

// Builds the window on the main thread.
Result<Window> build_window(const std::shared_ptr<App::Impl>& app, const WindowOptions& options);
// Serves one call that arrived from a page.
void handle_page_call(const std::shared_ptr<App::Impl>& app,
                      const std::shared_ptr<Window::Impl>& win, const std::string& message,
                      const Responder& responder);
Plugin* find_plugin(const App::Impl& app, std::string_view name);
// Watches the windows' page loads for App::after_first_load; the application holds it
// among its plugins.
std::unique_ptr<Plugin> make_first_load_watch(App::Impl* app);

}  // namespace wv
