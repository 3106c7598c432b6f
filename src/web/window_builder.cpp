// Building a window: its content manager with the page scripts, the web view with the
// command channel, the GTK window with its options, its signals, and the first page.
#include <algorithm>
#include <cstdint>
#include <vector>

#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

#include "web/detail/app_impl.h"

namespace wv {
namespace {

std::string page_url(const std::string& page) {
  if (page.find("://") != std::string::npos) return page;
  return App::local_url(page);
}

// The desktop finds a window's application entry by this property (GNOME Shell reads it
// before the window's class), as the toolkit's own application windows carry it.
void name_the_application(GtkWidget* window, gpointer identifier) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (gdk && GDK_IS_X11_WINDOW(gdk))
    gdk_x11_window_set_utf8_property(gdk, "_GTK_APPLICATION_ID",
                                     static_cast<const char*>(identifier));
}

// A transparent window on a screen that does not composite shows its clear pixels as
// black. There it is cut to the shape of what its page paints instead, as desktops without
// compositing expect of windows that are not rectangles: the page is snapshotted with a
// clear background and the pixels at least half opaque make the window's bounding and input
// shape. The shape is taken anew when a page has loaded and when the view's size changes,
// and is dropped while the screen composites (the window's own alpha then shows the desktop
// through the clear parts). The shape goes to the X server directly: the toolkit would clip
// its own painting to the shape it knew before and leave newly shaped parts unpainted.
struct Shape {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool in_flight = false;  // a snapshot is on its way
  bool again = false;      // something changed while it was
  int width = -1, height = -1;
  cairo_region_t* region = nullptr;  // the shape to have; none: the whole window
  ~Shape() {
    if (region) cairo_region_destroy(region);
  }
};

constexpr const char* kShapeKey = "wv-shape";

Shape* shape_of(gpointer window) {
  return static_cast<Shape*>(g_object_get_data(G_OBJECT(window), kShapeKey));
}

bool composites(GtkWidget* window) {
  GdkScreen* screen = gtk_widget_get_screen(window);
  return gdk_screen_is_composited(screen) &&
         gtk_widget_get_visual(window) == gdk_screen_get_rgba_visual(screen);
}

// Gives the realized window the shape it should have.
void apply_shape(Shape* shape) {
  GdkWindow* gdk = gtk_widget_get_window(shape->window);
  if (gdk == nullptr || !GDK_IS_X11_WINDOW(gdk)) return;
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_window_get_display(gdk));
  ::Window xid = GDK_WINDOW_XID(gdk);
  for (int kind : {ShapeBounding, ShapeInput}) {
    if (shape->region == nullptr) {
      XShapeCombineMask(x, xid, kind, 0, 0, 0, ShapeSet);
      continue;
    }
    int scale = gdk_window_get_scale_factor(gdk);
    std::vector<XRectangle> rects(cairo_region_num_rectangles(shape->region));
    for (size_t i = 0; i < rects.size(); ++i) {
      cairo_rectangle_int_t r;
      cairo_region_get_rectangle(shape->region, static_cast<int>(i), &r);
      rects[i] = {static_cast<short>(r.x * scale), static_cast<short>(r.y * scale),
                  static_cast<unsigned short>(r.width * scale),
                  static_cast<unsigned short>(r.height * scale)};
    }
    XShapeCombineRectangles(x, xid, kind, 0, 0, rects.data(), static_cast<int>(rects.size()),
                            ShapeSet, Unsorted);
  }
  XFlush(x);
}

void set_shape(Shape* shape, cairo_region_t* region) {
  if (shape->region) cairo_region_destroy(shape->region);
  shape->region = region;
  apply_shape(shape);
}

// The opaque part of a snapshot (device pixels) as a region of the window (its pixels),
// the view placed at `at` in it.
cairo_region_t* painted_region(cairo_surface_t* snapshot, GtkWidget* view, GdkPoint at) {
  cairo_region_t* region = cairo_region_create();
  if (cairo_surface_get_type(snapshot) != CAIRO_SURFACE_TYPE_IMAGE) return region;
  cairo_surface_flush(snapshot);
  int width = cairo_image_surface_get_width(snapshot);
  int height = cairo_image_surface_get_height(snapshot);
  int stride = cairo_image_surface_get_stride(snapshot);
  const unsigned char* data = cairo_image_surface_get_data(snapshot);
  int logical = gtk_widget_get_allocated_width(view);
  if (data == nullptr || width <= 0 || logical <= 0) return region;
  // Device pixels per window pixel.
  double scale = static_cast<double>(width) / logical;
  auto opaque = [&](int x, int y) {
    uint32_t pixel = *reinterpret_cast<const uint32_t*>(data + y * stride + x * 4);
    return (pixel >> 24) >= 128;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width;) {
      if (!opaque(x, y)) {
        ++x;
        continue;
      }
      int start = x;
      while (x < width && opaque(x, y)) ++x;
      cairo_rectangle_int_t run{at.x + static_cast<int>(start / scale),
                                at.y + static_cast<int>(y / scale),
                                std::max(1, static_cast<int>((x - start) / scale)),
                                std::max(1, static_cast<int>(1 / scale))};
      cairo_region_union_rectangle(region, &run);
    }
  }
  return region;
}

void reshape(Shape* shape);

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) {
  auto* weak = static_cast<GWeakRef*>(data);
  auto* window = static_cast<GtkWidget*>(g_weak_ref_get(weak));
  g_weak_ref_clear(weak);
  delete weak;
  cairo_surface_t* snapshot =
      webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  Shape* shape = window ? shape_of(window) : nullptr;
  if (shape != nullptr && !gtk_widget_in_destruction(window)) {
    shape->in_flight = false;
    if (shape->again) {
      reshape(shape);
    } else if (!composites(window)) {
      GdkPoint at{0, 0};
      gtk_widget_translate_coordinates(GTK_WIDGET(shape->view), window, 0, 0, &at.x, &at.y);
      // Without a snapshot, better a box than nothing to see.
      set_shape(shape, snapshot ? painted_region(snapshot, GTK_WIDGET(shape->view), at) : nullptr);
    }
  }
  if (snapshot != nullptr) cairo_surface_destroy(snapshot);
  if (window != nullptr) g_object_unref(window);
}

// Drops the shape while the screen composites; else takes it from a new snapshot.
void reshape(Shape* shape) {
  shape->again = false;
  if (composites(shape->window)) {
    set_shape(shape, nullptr);
    return;
  }
  if (shape->in_flight) {
    shape->again = true;
    return;
  }
  shape->in_flight = true;
  auto* weak = new GWeakRef;
  g_weak_ref_init(weak, shape->window);
  webkit_web_view_get_snapshot(shape->view, WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_TRANSPARENT_BACKGROUND, nullptr, on_snapshot,
                               weak);
}

void follow_painted_shape(GtkWidget* window, WebKitWebView* view) {
  auto* shape = new Shape{window, view};
  g_object_set_data_full(G_OBJECT(window), kShapeKey, shape,
                         [](gpointer data) { delete static_cast<Shape*>(data); });
  // Until the page has painted, a screen that does not composite shows nothing of the window.
  if (!composites(window)) shape->region = cairo_region_create();
  g_signal_connect(window, "realize",
                   G_CALLBACK(+[](GtkWidget* w, gpointer) { apply_shape(shape_of(w)); }), nullptr);
  g_signal_connect_object(gtk_widget_get_screen(window), "composited-changed",
                          G_CALLBACK(+[](GdkScreen*, gpointer w) { reshape(shape_of(w)); }), window,
                          GConnectFlags(0));
  g_signal_connect_object(view, "load-changed",
                          G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer w) {
                            if (event == WEBKIT_LOAD_FINISHED) reshape(shape_of(w));
                          }),
                          window, GConnectFlags(0));
  g_signal_connect_object(view, "size-allocate",
                          G_CALLBACK(+[](GtkWidget*, GdkRectangle* area, gpointer w) {
                            Shape* shape = shape_of(w);
                            if (shape->width == area->width && shape->height == area->height)
                              return;
                            shape->width = area->width;
                            shape->height = area->height;
                            reshape(shape);
                          }),
                          window, GConnectFlags(0));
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

  // The page scripts; the page module hands the view the link its page calls over.
  win->content = webkit_user_content_manager_new();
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
  // No back-forward cache: a document that the view leaves is ended, never brought back
  // later. Each document the view shows is then a new one that the page module sees start,
  // so the calls and events of one document can never be taken for another's.
  webkit_settings_set_enable_page_cache(webkit_web_view_get_settings(win->view), FALSE);
  connect_weak(win->view, "user-message-received", G_CALLBACK(receive_page_link), win);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  win->window = GTK_WINDOW(window);
  g_signal_connect_data(
      window, "realize", G_CALLBACK(name_the_application), g_strdup(app->spec.identifier.c_str()),
      [](gpointer identifier, GClosure*) { g_free(identifier); }, GConnectFlags(0));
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
    connect_transparent_paint(window);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(win->view, &clear);
    follow_painted_shape(window, win->view);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(win->view));
  gtk_widget_show(GTK_WIDGET(win->view));

  connect_window_signals(win);
  connect_page_recovery(win);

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

}  // namespace wv
