// The Window handle: usable from any thread, its calls run on the main loop and fail once
// the window is gone.
#include <cmath>

#include <gdk/gdkx.h>

#include "web/detail/app_impl.h"
#include "web/detail/monitor_choice.h"
#include "web/detail/page_module/link.h"

namespace wv {

namespace {
// Runs `f` on the main thread and blocks the caller until it returns, so `f` may capture the
// caller's locals by reference. The result stays a success unless the window is destroyed or has
// no GtkWindow, in which case `f` is not run and the error is returned. Getters pass their values
// out through those captured references.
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

// Showing never takes the input focus; focusing does that. A page left empty when its web
// process ended is loaded again.
void show_window(Window::Impl* w) {
  gtk_widget_show(GTK_WIDGET(w->window));
  if (w->page_gone) reload_page(*w);
}

// Raises the window and gives it the input focus, stamped with the X server's current time.
void focus_window(Window::Impl* w) {
  // Off X11 this stays GDK_CURRENT_TIME (zero). On X11 the server's own time gives the request a
  // real timestamp.
  guint32 stamp = GDK_CURRENT_TIME;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
  if (gdk && GDK_IS_X11_WINDOW(gdk)) stamp = gdk_x11_get_server_time(gdk);
  gtk_window_present_with_time(w->window, stamp);
}

}  // namespace

const std::string& Window::label() const {
  return impl_->label;
}

Outcome Window::show() const {
  return on_window(impl_, show_window);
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
  return on_window(impl_, focus_window);
}

Outcome Window::present() const {
  return on_window(impl_, [](Impl* w) {
    // The window is deiconified and shown, which may reload a gone page, before the focus request
    // is made.
    gtk_window_deiconify(w->window);
    show_window(w);
    focus_window(w);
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
    // Coordinates are rounded half away from zero: 10.5 becomes 11 and -10.5 becomes -11.
    gtk_window_move(w->window, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
  });
}

Outcome Window::set_size(double width, double height) const {
  return on_window(impl_, [&](Impl* w) {
    int cw = static_cast<int>(std::lround(width)), ch = static_cast<int>(std::lround(height));
    // Without this, the pinned geometry hints would hold the old size. For example, a fixed
    // 800x600 window given set_size(1024, 768) first gets min and max set to 1024x768, then the
    // resize.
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
  // Reports the size GTK holds for the window, even while it is hidden.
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
  return on_window(impl_, [&](Impl* w) {
    // Cleared before loading, so url() reports the view's new address and show() no longer reloads
    // the gone page.
    w->page_gone = false;
    webkit_web_view_load_uri(w->view, url.c_str());
  });
}

Result<std::string> Window::url() const {
  std::string out;
  Outcome s = on_window(impl_, [&](Impl* w) {
    // A page whose web process has ended is still the window's page: the view forgets it.
    const gchar* uri = webkit_web_view_get_uri(w->view);
    // A page that has gone reports the address it had. Otherwise this is the view's address, or
    // empty when the view has none.
    out = w->page_gone ? w->gone_uri : uri ? uri : "";
  });
  if (!s) return std::unexpected(s.error());
  return out;
}

Outcome Window::start_dragging() const {
  return on_window(impl_, [](Impl* w) {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // With no pointer device nothing is dragged, yet the call still reports success.
    if (!pointer) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Asks the window manager to move the window as if button 1 had been pressed at the pointer's
    // current position.
    gtk_window_begin_move_drag(w->window, 1, x, y, GDK_CURRENT_TIME);
  });
}

std::optional<MonitorInfo> Window::monitor() const {
  std::optional<MonitorInfo> out;
  // The outcome is ignored: a destroyed window and a window with no matching monitor both give
  // nullopt.
  on_window(impl_, [&](Impl* w) {
    GtkWidget* widget = GTK_WIDGET(w->window);
    GdkDisplay* display = gtk_widget_get_display(widget);
    WindowPlace place;
    GdkWindow* gdk = gtk_widget_get_window(widget);
    place.mapped = gdk != nullptr && gtk_widget_get_mapped(widget);
    // The frame extents include the window manager's decorations, so `current` is the whole window
    // as placed on screen.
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
    // A missing monitor still adds a zero rectangle, so each index into `monitors` matches GDK's
    // numbering. `primary` stays empty when no monitor is primary.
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
    // This is the work area, which leaves out panels and docks, converted to device pixels. An
    // area of 1920x1080 at scale 2 becomes 3840x2160, with 2 in the last field.
    gdk_monitor_get_workarea(monitor, &area);
    int scale = gdk_monitor_get_scale_factor(monitor);
    out =
        MonitorInfo{area.x * scale, area.y * scale, area.width * scale, area.height * scale, scale};
  });
  return out;
}

void Window::evaluate_async(const std::string& script,
                            std::function<void(Result<std::string>)> done) const {
  using Done = std::function<void(Result<std::string>)>;
  // Being captureless, this lambda converts to a plain GAsyncReadyCallback. It takes ownership of
  // the heap-allocated callback and deletes it after the single call.
  auto finish = [](GObject* source, GAsyncResult* res, gpointer data) {
    std::unique_ptr<Done> done(static_cast<Done*>(data));
    // This stays the answer when the view returns neither a value nor an error.
    Result<std::string> out = std::unexpected(std::string("evaluation failed"));
    {
      g_autoptr(GError) error = nullptr;
      g_autoptr(JSCValue) value =
          webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &error);
      if (value) {
        // An undefined result has no JSON form, so it is reported as "null".
        g_autofree gchar* json =
            jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        out = std::string(json ? json : "null");
      } else if (error) {
        out = std::unexpected(std::string(error->message));
      }
    }
    (*done)(std::move(out));
  };
  auto impl = impl_;
  // The evaluation is started on the main thread and the caller does not wait. For a destroyed
  // window the callback is answered at once with an error and no script runs.
  run_on_main([impl, script, done = std::move(done), finish]() mutable {
    if (impl->destroyed) {
      done(std::unexpected(std::string("window destroyed")));
      return;
    }
    // A length of -1 reads the script up to its NUL. The remaining arguments leave the world,
    // source URI and cancellable unset.
    webkit_web_view_evaluate_javascript(impl->view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        finish, new Done(std::move(done)));
  });
}

void Window::emit(const std::string& event, const Json& payload) const {
  // The page reads the name as UTF-8 text; the payload's JSON is written so.
  g_autofree gchar* name = g_utf8_make_valid(event.c_str(), -1);
  std::string text = payload.dump(-1, ' ', false, Json::error_handler_t::replace);
  auto impl = impl_;
  run_on_main([impl, name = std::string(name), text = std::move(text)] {
    if (impl->destroyed || !impl->view) return;
    // To the document shown now, if it may listen: a page that a navigation is replacing has
    // no listeners to keep, and a document that the guard never let listen gets nothing.
    std::uint64_t shown = webkit_web_view_get_page_id(impl->view);
    // A page is matched by the id WebKit gives the view's current page. Only links that came from
    // that page and are marked listening receive the event, and each event is tagged with the
    // document it is meant for.
    for (const auto& page : impl->pages)
      if (page->page_id == shown && page->listening)
        page->link->send(page_module::write_event(page->document, name, text));
  });
}

// Returns the GtkWindow pointer directly, with no main-thread hop and no destroyed check.
void* Window::gtk_window() const {
  return impl_->window;
}

}  // namespace wv
