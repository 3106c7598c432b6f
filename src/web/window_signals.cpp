// The window's own GTK signals: close requests, focus and destruction reach the application's
// window events, and pending page calls are answered before their window goes.
#include "web/detail/app_impl.h"

namespace wv {
namespace {

// Returning TRUE keeps the window open. A gone window or app, or no handler, returns FALSE and
// lets GTK close it; otherwise the handler decides by setting prevent_close.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto win = weak_target<Window::Impl>(data);
  if (!win) return FALSE;
  auto app = win->app.lock();
  if (!app || !app->spec.window_events) return FALSE;
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  App handle(app);
  Window window(win);
  app->spec.window_events(handle, window, event);
  return event.prevent_close ? TRUE : FALSE;
}

// Serves both focus-in and focus-out, and focus->in picks the kind. It always returns FALSE so
// GTK's own focus handling still runs.
gboolean on_focus(GtkWidget*, GdkEventFocus* focus, gpointer data) {
  auto win = weak_target<Window::Impl>(data);
  if (!win) return FALSE;
  auto app = win->app.lock();
  if (!app || !app->spec.window_events) return FALSE;
  WindowEvent event{focus->in ? WindowEvent::Kind::Focused : WindowEvent::Kind::Unfocused};
  App handle(app);
  Window window(win);
  app->spec.window_events(handle, window, event);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto win = weak_target<Window::Impl>(data);
  if (!win) return;
  // The view still exists here: its page's calls are answered before it goes.
  drop_pending_calls(*win, "window closed");
  // The pages go and the window is marked destroyed before the app is looked up, so this happens
  // even when the app is already gone.
  win->pages.clear();
  win->destroyed = true;
  auto app = win->app.lock();
  if (!app) return;
  {
    std::lock_guard<std::mutex> g(app->windows_mutex);
    auto it = app->windows.find(win->label);
    // Erased only if the entry under this label is still this window, so a newer window that took
    // the same label stays listed.
    if (it != app->windows.end() && it->second == win) app->windows.erase(it);
  }
  // The handler runs after the window has left the app's map and outside windows_mutex.
  if (app->spec.window_events) {
    WindowEvent event{WindowEvent::Kind::Destroyed};
    App handle(app);
    Window window(win);
    app->spec.window_events(handle, window, event);
  }
}

// The SOURCE operator replaces pixels instead of blending, so painting alpha 0 clears the whole
// surface. FALSE lets the window's children draw over it.
gboolean on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return FALSE;
}

}  // namespace

void connect_transparent_paint(GtkWidget* window) {
  g_signal_connect(window, "draw", G_CALLBACK(on_draw_transparent), nullptr);
}

void connect_window_signals(const std::shared_ptr<Window::Impl>& win) {
  GtkWidget* window = GTK_WIDGET(win->window);
  connect_weak(window, "delete-event", G_CALLBACK(on_delete), win);
  connect_weak(window, "focus-in-event", G_CALLBACK(on_focus), win);
  connect_weak(window, "focus-out-event", G_CALLBACK(on_focus), win);
  connect_weak(window, "destroy", G_CALLBACK(on_destroy), win);
}

}  // namespace wv
