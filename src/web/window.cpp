#include <gdk/gdkx.h>

#include <cmath>
#include <condition_variable>

#include "web/app_impl.h"
#include "web/monitor_choice.h"
#include "web/page_scripts.h"

namespace wv {
namespace {

constexpr char kBridgeWorld[] = "wvbridge";
constexpr char kHandlerName[] = "wvcall";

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

// A new document replaces the page: calls of the old one are answered now, never later.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  if (auto win = weak_target<Window::Impl>(data)) drop_pending_calls(*win, "the page has gone");
}

void on_destroy(GtkWidget*, gpointer data) {
  auto win = weak_target<Window::Impl>(data);
  if (!win) return;
  // The view still exists here: its page's calls are answered before it goes.
  drop_pending_calls(*win, "window closed");
  win->destroyed = true;
  auto app = win->app.lock();
  if (!app) return;
  {
    std::lock_guard<std::mutex> g(app->windows_mutex);
    auto it = app->windows.find(win->label);
    if (it != app->windows.end() && it->second == win) app->windows.erase(it);
  }
  if (app->spec.window_events) {
    WindowEvent event{WindowEvent::Kind::Destroyed};
    App handle(app);
    Window window(win);
    app->spec.window_events(handle, window, event);
  }
}

gboolean on_draw_transparent(GtkWidget*, cairo_t* cr, gpointer) {
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  return FALSE;
}

std::string page_url(const std::string& page) {
  if (page.find("://") != std::string::npos) return page;
  return App::local_url(page);
}

}  // namespace

Result<Window> build_window(const std::shared_ptr<App::Impl>& app, const WindowOptions& options) {
  WV_ASSERT_MAIN();
  {
    std::lock_guard<std::mutex> g(app->windows_mutex);
    if (app->windows.count(options.label))
      return std::unexpected("a window with the label `" + options.label + "` already exists");
  }
  if (!app->web_context) return std::unexpected(std::string("the application is not running"));

  auto win = std::make_shared<Window::Impl>();
  win->label = options.label;
  win->app = app;

  // One content manager per view: it tells which view a call came from.
  win->content = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(
          win->content, kHandlerName, kBridgeWorld)) {
    g_object_unref(win->content);
    return std::unexpected(std::string("the command channel could not be registered"));
  }
  connect_weak(win->content,
               (std::string("script-message-with-reply-received::") + kHandlerName).c_str(),
               G_CALLBACK(receive_page_call), win);
  std::string relay(relay_script());
  WebKitUserScript* relay_script_obj = webkit_user_script_new_for_world(
      relay.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(win->content, relay_script_obj);
  webkit_user_script_unref(relay_script_obj);
  auto add_top = [&](std::string_view source) {
    std::string text(source);
    WebKitUserScript* s =
        webkit_user_script_new(text.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(win->content, s);
    webkit_user_script_unref(s);
  };
  for (auto script : app->spec.global_scripts) add_top(script);
  if (!options.init_script.empty()) add_top(options.init_script);

  win->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context,
                                           "user-content-manager", win->content, nullptr));
  g_object_unref(win->content);  // the view holds it

  GtkWidget* window = gtk_application_window_new(app->gtk_app);
  win->window = GTK_WINDOW(window);
  gtk_window_set_title(win->window, options.title.c_str());
  gtk_window_set_default_size(win->window, options.width, options.height);
  if (options.min_size) {
    GdkGeometry hints{};
    hints.min_width = options.min_size->first;
    hints.min_height = options.min_size->second;
    gtk_window_set_geometry_hints(win->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.centered) gtk_window_set_position(win->window, GTK_WIN_POS_CENTER);
  // A window the user may not resize is one whose smallest and largest sizes are its size
  // (GTK's own fixed-size windows follow their content and never shrink once shown).
  win->fixed_size = !options.resizable;
  if (win->fixed_size) {
    GdkGeometry hints{};
    hints.min_width = hints.max_width = options.width;
    hints.min_height = hints.max_height = options.height;
    gtk_window_set_geometry_hints(win->window, nullptr, &hints,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  }
  gtk_window_set_decorated(win->window, options.decorations);
  gtk_window_set_keep_above(win->window, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(win->window, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(win->window, options.skip_taskbar);
  if (options.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen))
      gtk_widget_set_visual(window, visual);
    gtk_widget_set_app_paintable(window, TRUE);
    g_signal_connect(window, "draw", G_CALLBACK(on_draw_transparent), nullptr);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(win->view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(win->view));
  gtk_widget_show(GTK_WIDGET(win->view));

  connect_weak(win->view, "load-changed", G_CALLBACK(on_load_changed), win);
  connect_weak(window, "delete-event", G_CALLBACK(on_delete), win);
  connect_weak(window, "focus-in-event", G_CALLBACK(on_focus), win);
  connect_weak(window, "focus-out-event", G_CALLBACK(on_focus), win);
  connect_weak(window, "destroy", G_CALLBACK(on_destroy), win);

  {
    std::lock_guard<std::mutex> g(app->windows_mutex);
    app->windows[options.label] = win;
  }
  Window handle(win);
  App app_handle(app);
  for (auto& plugin : app->spec.plugins) plugin->on_window_created(app_handle, handle, options);

  webkit_web_view_load_uri(win->view, page_url(options.page).c_str());
  if (options.visible)
    gtk_widget_show(window);
  else
    gtk_widget_realize(window);
  return handle;
}

// ---- Window handle ------------------------------------------------------------------

namespace {
template <class F>
Outcome on_window(const std::shared_ptr<Window::Impl>& w, F f) {
  Outcome out;
  run_on_main_sync([&] {
    if (w->destroyed || !w->window) {
      out = std::unexpected(std::string("window destroyed"));
      return;
    }
    f(w.get());
  });
  return out;
}
}  // namespace

const std::string& Window::label() const {
  return impl_->label;
}

Outcome Window::show() const {
  // Showing never takes the input focus; set_focus does that.
  return on_window(impl_, [](Impl* w) { gtk_widget_show(GTK_WIDGET(w->window)); });
}

Outcome Window::hide() const {
  return on_window(impl_, [](Impl* w) { gtk_widget_hide(GTK_WIDGET(w->window)); });
}

Outcome Window::minimize() const {
  return on_window(impl_, [](Impl* w) { gtk_window_iconify(w->window); });
}

Outcome Window::unminimize() const {
  return on_window(impl_, [](Impl* w) { gtk_window_deiconify(w->window); });
}

Outcome Window::set_focus() const {
  return on_window(impl_, [](Impl* w) {
    guint32 stamp = GDK_CURRENT_TIME;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) stamp = gdk_x11_get_server_time(gdk);
    gtk_window_present_with_time(w->window, stamp);
  });
}

Result<bool> Window::is_visible() const {
  bool visible = false;
  Outcome s =
      on_window(impl_, [&](Impl* w) { visible = gtk_widget_get_visible(GTK_WIDGET(w->window)); });
  if (!s) return std::unexpected(s.error());
  return visible;
}

Outcome Window::set_position(double x, double y) const {
  return on_window(impl_, [&](Impl* w) {
    gtk_window_move(w->window, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  });
}

Outcome Window::set_size(double width, double height) const {
  return on_window(impl_, [&](Impl* w) {
    int cw = static_cast<int>(std::lround(width)), ch = static_cast<int>(std::lround(height));
    if (w->fixed_size) {
      // The window manager may not resize it, but we may: its only size moves along.
      GdkGeometry hints{};
      hints.min_width = hints.max_width = cw;
      hints.min_height = hints.max_height = ch;
      gtk_window_set_geometry_hints(w->window, nullptr, &hints,
                                    GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    }
    gtk_window_resize(w->window, cw, ch);
  });
}

Result<std::pair<int, int>> Window::inner_size() const {
  std::pair<int, int> size{0, 0};
  Outcome s =
      on_window(impl_, [&](Impl* w) { gtk_window_get_size(w->window, &size.first, &size.second); });
  if (!s) return std::unexpected(s.error());
  return size;
}

Result<std::pair<int, int>> Window::position() const {
  std::pair<int, int> pos{0, 0};
  Outcome s = on_window(
      impl_, [&](Impl* w) { gtk_window_get_position(w->window, &pos.first, &pos.second); });
  if (!s) return std::unexpected(s.error());
  return pos;
}

Outcome Window::set_title(const std::string& title) const {
  return on_window(impl_, [&](Impl* w) { gtk_window_set_title(w->window, title.c_str()); });
}

Outcome Window::navigate(const std::string& url) const {
  return on_window(impl_, [&](Impl* w) { webkit_web_view_load_uri(w->view, url.c_str()); });
}

Result<std::string> Window::url() const {
  std::string out;
  Outcome s = on_window(impl_, [&](Impl* w) {
    const gchar* uri = webkit_web_view_get_uri(w->view);
    out = uri ? uri : "";
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

Outcome Window::start_dragging() const {
  return on_window(impl_, [](Impl* w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w->window, 1, x, y, GDK_CURRENT_TIME);
  });
}

std::optional<MonitorInfo> Window::monitor() const {
  std::optional<MonitorInfo> out;
  on_window(impl_, [&](Impl* w) {
    GtkWidget* widget = GTK_WIDGET(w->window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    WindowPlace place;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    place.mapped = gdk != nullptr && gtk_widget_get_mapped(widget);
    if (place.mapped) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      place.current = {frame.x, frame.y, frame.width, frame.height};
    }
    // Not on screen: the toolkit answers with the place it will show the window at.
    gtk_window_get_position(w->window, &place.intended.x, &place.intended.y);
    gtk_window_get_size(w->window, &place.intended.width, &place.intended.height);

    std::vector<Rect> monitors;
    std::optional<std::size_t> primary;
    GdkMonitor* primary_monitor = gdk_display_get_primary_monitor(display);
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g{};
      if (m) gdk_monitor_get_geometry(m, &g);
      if (m && m == primary_monitor) primary = static_cast<std::size_t>(i);
      monitors.push_back({g.x, g.y, g.width, g.height});
    }
    auto index = monitor_for_window(monitors, place, primary);
    if (!index) return;
    GdkMonitor* monitor = gdk_display_get_monitor(display, static_cast<int>(*index));
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    out =
        MonitorInfo{area.x * scale, area.y * scale, area.width * scale, area.height * scale, scale};
  });
  return out;
}

Result<std::string> Window::eval(const std::string& script) const {
  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    Result<std::string> result = std::unexpected(std::string("no answer"));
  };
  auto wait = std::make_shared<Wait>();
  auto impl = impl_;
  auto finish = [](GObject* source, GAsyncResult* res, gpointer data) {
    auto* holder = static_cast<std::shared_ptr<Wait>*>(data);
    auto wait = *holder;
    delete holder;
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
    std::lock_guard<std::mutex> g(wait->m);
    if (!value) {
      wait->result = std::unexpected(std::string(error ? error->message : "evaluation failed"));
      if (error) g_error_free(error);
    } else {
      gchar* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
      wait->result = std::string(json ? json : "null");
      g_free(json);
      g_object_unref(value);
    }
    wait->done = true;
    wait->cv.notify_all();
  };
  run_on_main([impl, script, wait, finish] {
    if (impl->destroyed) {
      std::lock_guard<std::mutex> g(wait->m);
      wait->result = std::unexpected(std::string("window destroyed"));
      wait->done = true;
      wait->cv.notify_all();
      return;
    }
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        finish, new std::shared_ptr<Wait>(wait));
  });
  if (on_main_thread()) {
    // Spin the loop until the page answers.
    while (true) {
      {
        std::lock_guard<std::mutex> g(wait->m);
        if (wait->done) break;
      }
      g_main_context_iteration(nullptr, TRUE);
    }
  } else {
    std::unique_lock<std::mutex> g(wait->m);
    wait->cv.wait(g, [&] { return wait->done; });
  }
  std::lock_guard<std::mutex> g(wait->m);
  return wait->result;
}

void Window::emit(const std::string& event, const Json& payload) const {
  std::string script = "window.__WEBVIEW_INTERNALS__&&window.__WEBVIEW_INTERNALS__.__dispatch(" +
                       Json(event).dump(-1, ' ', false, Json::error_handler_t::replace) + "," +
                       payload.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
  auto impl = impl_;
  run_on_main([impl, script] {
    if (impl->destroyed || !impl->view) return;
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

void* Window::gtk_window() const {
  return impl_->window;
}

}  // namespace wv
