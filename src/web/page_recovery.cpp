// What a window does when its page's processes fail it: a web process that ends (a crash, the
// system's out-of-memory killer) takes the page with it, and the page is loaded again in a new
// one, a limited number of times; a network process that ends takes with it the application's
// trust in its extra certificate, which is given again before each navigation.
#include <memory>
#include <string>

#include "web/detail/app_impl.h"
#include "base/diagnostic.h"

namespace wv {
namespace {

const char* ending(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "went past its memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "was ended";
  }
  return "ended";
}

// The window's page has lost its web process: it is loaded again, or, past the limit, left
// empty; one line says which. Runs once WebKit has finished with the process's end, which
// leaves the view without a URI.
void recover_page(const std::shared_ptr<Window::Impl>& window_impl,
                  const std::shared_ptr<App::Impl>& app_impl,
                  WebKitWebProcessTerminationReason reason) {
  Window::Impl& win = *window_impl;
  const App::Impl& app = *app_impl;
  const PageReloads& limit = app.spec.page_reloads;
  auto now = std::chrono::steady_clock::now();
  std::erase_if(win.reloads, [&](auto at) { return now - at >= limit.period; });
  const bool used_up = std::ssize(win.reloads) >= limit.times;

  std::string line = "wv: the web process of window " + win.label + " " + ending(reason);
  if (used_up) {
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit.period).count();
    line += "; its page was loaded again " + std::to_string(win.reloads.size()) + " times within " +
            std::to_string(seconds) + " s and is not loaded again";
  } else {
    line += "; its page is loaded again";
  }
  base::write_stderr_line(line);
  if (app.spec.window_events) {
    WindowEvent event{WindowEvent::Kind::PageGone};
    event.reload = !used_up;
    App handle(app_impl);
    Window window(window_impl);
    app.spec.window_events(handle, window, event);
  }
  if (!used_up && win.page_gone && !win.destroyed) {
    win.reloads.push_back(now);
    reload_page(win);
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto win = weak_target<Window::Impl>(data);
  if (!win || win->destroyed) return;
  const gchar* uri = webkit_web_view_get_uri(view);
  win->page_gone = true;
  win->gone_uri = uri ? uri : "";
  struct Loss {
    std::weak_ptr<Window::Impl> window;
    WebKitWebProcessTerminationReason reason;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* loss = static_cast<Loss*>(data);
        auto win = loss->window.lock();
        auto app = win ? win->app.lock() : nullptr;
        if (app && !win->destroyed) recover_page(win, app, loss->reason);
        return G_SOURCE_REMOVE;
      },
      new Loss{win, reason}, [](gpointer data) { delete static_cast<Loss*>(data); });
}

// Before each navigation of a window's page: should the network process be a new one, it is
// told what the application trusts before the load reaches it. (A load refused for want of
// it would fail with the refusal, or, once a network process has been lost, often with a
// mere cancellation.)
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto win = weak_target<Window::Impl>(data);
  if (auto app = win ? win->app.lock() : nullptr) renew_extra_trust(*app);
  return FALSE;
}

}  // namespace

void reload_page(Window::Impl& win) {
  WV_ASSERT_MAIN();
  win.page_gone = false;
  if (!win.gone_uri.empty())
    webkit_web_view_load_uri(win.view, win.gone_uri.c_str());
  else
    webkit_web_view_reload(win.view);
}

void connect_page_recovery(const std::shared_ptr<Window::Impl>& win) {
  connect_weak(win->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), win);
  auto app = win->app.lock();
  if (!app || app->spec.extra_cert_file.empty()) return;
  connect_weak(win->view, "decide-policy", G_CALLBACK(on_decide_policy), win);
}

}  // namespace wv
