// Building a window: its content manager with the page scripts, the web view with the
// command channel, the GTK window with its options, its signals, and the first page.
#include <gdk/gdkx.h>

#include "web/app_impl.h"
#include "web/page_scripts.h"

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
