// Internal state of the application and its windows. Main thread only unless noted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "web/app.h"
#include "web/detail/lifetime.h"
#include "web/detail/page_module/link.h"
#include "web/detail/worker_pool.h"

namespace wv {

// The application's side of one page's link (see page_module/link.h), and the calls it has
// brought that are not answered yet, by their number, with when they came. A window has one
// for each of its pages alive in a web process: the one shown, and one that a navigation is
// about to replace or that stays when the navigation fails. Main thread only.
struct PageCalls {
  std::uint64_t page_id = 0;
  std::unique_ptr<page_module::Link> link;
  std::unordered_map<std::uint64_t, std::chrono::steady_clock::time_point> pending;
  // The document the page shows, as its module last said (0 before the first), and whether
  // that document holds the right to listen: the guard let one of its listen calls through.
  // Events go to such a document alone.
  std::uint64_t document = 0;
  bool listening = false;
};

struct Window::Impl {
  std::string label;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;
  std::weak_ptr<App::Impl> app;
  bool destroyed = false;
  bool fixed_size = false;  // not resizable by the user
  // The links of the window's pages. A page's calls are answered over its own link; a page
  // whose link has closed gets no answer.
  std::vector<std::shared_ptr<PageCalls>> pages;
  // When the page was loaded again after its web process ended, within the last period of
  // AppSpec::page_reloads; whether the page's process has ended and nothing has been loaded
  // since, and the URI it had.
  std::vector<std::chrono::steady_clock::time_point> reloads;
  bool page_gone = false;
  std::string gone_uri;
};

// What a Responder holds: which call of which page it answers. Any thread.
struct Responder::Impl {
  std::weak_ptr<PageCalls> page;
  std::uint64_t call = 0;
  std::atomic<bool> answered{false};
  ~Impl();  // an unanswered call is rejected
};

struct App::Impl {
  AppSpec spec;
  std::vector<std::string> args;
  GApplication* application = nullptr;
  WebKitWebContext* web_context = nullptr;
  GTlsCertificate* extra_cert = nullptr;  // read at start, kept to the end of the process
  int exit_code = 0;
  bool ready = false;

  mutable std::mutex windows_mutex;  // guards windows (read from any thread)
  std::map<std::string, std::shared_ptr<Window::Impl>> windows;

  mutable std::mutex state_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states;

  // The first page load: whether it has ended, and the work waiting for it.
  bool first_load_over = false;
  std::vector<std::function<void()>> after_first_load;

  // Made when first used; they live until the process ends.
  std::atomic<WorkerPool*> workers{nullptr};
  std::atomic<WorkerPool*> blocking{nullptr};

  std::shared_ptr<Impl> self() { return weak_self.lock(); }
  std::weak_ptr<Impl> weak_self;
};

// Takes a page's link, a message of the page module to the window's view (main thread).
gboolean receive_page_link(WebKitWebView*, WebKitUserMessage* message, gpointer weak_window);
// Tells the main loop that the main thread has just handed a task to a worker, whose answer
// may come at once (no-op on other threads).
void handed_to_worker();
// Answers every unanswered call of the window's pages with an error (main thread).
void drop_pending_calls(Window::Impl& window, const char* why);
// Debug builds: writes a line for the calls that have waited longer than any command may
// (an answer lost on the way), as the application exits.
void report_stale_calls(const App::Impl& app);

// Builds the window on the main thread.
Result<Window> build_window(const std::shared_ptr<App::Impl>& app, const WindowOptions& options);
// The window's signals: close requests, focus and destruction to the application's window
// events, a new page or the window's end to its pending calls (main thread).
void connect_window_signals(const std::shared_ptr<Window::Impl>& win);
// A page whose web process ends is loaded again, or left empty (WindowEvent::Kind::PageGone),
// and each navigation first gives the network process the trust in the extra certificate
// (main thread).
void connect_page_recovery(const std::shared_ptr<Window::Impl>& win);
// Loads the window's page again (main thread).
void reload_page(Window::Impl& win);
// Gives the network process the application's trust in its extra certificate (again: a
// network process started after another has ended has none of it). Main thread.
void renew_extra_trust(const App::Impl& app);
// Paints the window's own background clear, for windows with a transparent visual.
void connect_transparent_paint(GtkWidget* window);
// Serves one call that arrived from the current document of `page`.
void handle_page_call(const std::shared_ptr<App::Impl>& app,
                      const std::shared_ptr<Window::Impl>& win, PageCalls& page,
                      const PageMessage& message, const Responder& responder);
Plugin* find_plugin(const App::Impl& app, std::string_view name);
// Watches the windows' page loads for App::after_first_load; the application holds it
// among its plugins.
std::unique_ptr<Plugin> make_first_load_watch(App::Impl* app);

}  // namespace wv
