/*
 * Saves and restores window geometry across runs. WindowGeometry converts to and from JSON under a
 * flag mask. WindowStateStore keeps two maps by label: geometry read from the file, and windows
 * followed in this run. Each followed window has a heap Tracked record whose GTK signal handlers
 * update it as the window is resized, moved, shown, hidden or changes state. restore() applies a
 * remembered entry and starts following the window; save() snapshots every followed window and
 * writes both maps. Both load the file first if load() has not run.
 */
#include "facilities/window_state.h"

#include <algorithm>

#include <gtk/gtk.h>

#include "web/app.h"
#include "base/files.h"

namespace wv {

namespace fs = std::filesystem;

namespace {
// Far more than the geometry of any number of windows; a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 1 << 20;
}  // namespace

nlohmann::json WindowGeometry::to_json(unsigned flags) const {
  nlohmann::json out = nlohmann::json::object();
  // Size is written only when both sides are positive, so a window never measured (0×0) adds no
  // width or height. Position is written only once one has been seen.
  if ((flags & kWindowSize) && width > 0 && height > 0) {
    out["width"] = width;
    out["height"] = height;
  }
  if ((flags & kWindowPosition) && position) {
    out["x"] = position->first;
    out["y"] = position->second;
  }
  if (flags & kWindowMaximized) out["maximized"] = maximized;
  if (flags & kWindowVisible) out["visible"] = visible;
  if (flags & kWindowDecorations) out["decorated"] = decorated;
  if (flags & kWindowFullscreen) out["fullscreen"] = fullscreen;
  return out;
}

std::optional<WindowGeometry> WindowGeometry::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::nullopt;
  WindowGeometry g;
  auto integer = [&](const char* key) -> std::optional<int> {
    auto it = value.find(key);
    if (it == value.end() || !it->is_number_integer()) return std::nullopt;
    // A number beyond the signed range is held unsigned; read as signed it would wrap.
    if (it->is_number_unsigned() && it->get<unsigned long long>() > 1000000) return std::nullopt;
    auto v = it->get<long long>();
    // Values outside ±1000000 drop the whole key: a width of 2000000 leaves the default 0.
    if (v < -1000000 || v > 1000000) return std::nullopt;
    return static_cast<int>(v);
  };
  auto boolean = [&](const char* key, bool& out) {
    if (auto it = value.find(key); it != value.end() && it->is_boolean()) out = it->get<bool>();
  };
  auto w = integer("width"), h = integer("height");
  // A size is taken only when both sides are present and positive; otherwise both stay 0, which
  // restore() and to_json() treat as no size.
  if (w && h && *w > 0 && *h > 0) {
    g.width = *w;
    g.height = *h;
  }
  auto x = integer("x"), y = integer("y");
  // A position needs both coordinates. With only x it stays unset, which keeps restore() from
  // moving the window.
  if (x && y) g.position = std::pair{*x, *y};
  // Missing or non-boolean flags keep the defaults: visible and decorated, not maximized, not
  // fullscreen.
  boolean("maximized", g.maximized);
  boolean("visible", g.visible);
  boolean("decorated", g.decorated);
  boolean("fullscreen", g.fullscreen);
  return g;
}

std::optional<std::map<std::string, WindowGeometry>> parse_window_state(std::string_view text) {
  // With exceptions turned off, bad JSON yields a discarded value instead of throwing.
  auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
  std::map<std::string, WindowGeometry> out;
  for (const auto& [label, value] : parsed.items())
    if (auto g = WindowGeometry::from_json(value)) out[label] = *g;
  return out;
}

struct WindowStateStore::Tracked {
  WindowStateStore* store = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  WindowGeometry geometry;
  std::vector<gulong> handlers;

  bool normal_state() const {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // Before the window is realized there is no GdkWindow, so only GTK's own maximized flag can be
    // asked.
    if (gdk == nullptr) return !gtk_window_is_maximized(window);
    auto state = gdk_window_get_state(gdk);
    return !(state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN |
                      GDK_WINDOW_STATE_ICONIFIED));
  }

  // Size and position of the window in its normal state, while it is on screen.
  void take_normal_geometry() {
    // Skipping maximized, fullscreen and iconified states keeps such a window's size from
    // replacing the size it returns to.
    if (window == nullptr || !gtk_widget_get_mapped(GTK_WIDGET(window)) || !normal_state()) return;
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(window, &w, &h);
    gtk_window_get_position(window, &x, &y);
    if (w > 0 && h > 0) {
      geometry.width = w;
      geometry.height = h;
    }
    geometry.position = std::pair{x, y};
  }

  void take_flags() {
    if (window == nullptr) return;
    geometry.visible = gtk_widget_get_visible(GTK_WIDGET(window));
    geometry.decorated = gtk_window_get_decorated(window);
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window));
    // Maximized and fullscreen are read only from a mapped window's state; until then the
    // remembered values stay.
    if (gdk != nullptr && gtk_widget_get_mapped(GTK_WIDGET(window))) {
      auto state = gdk_window_get_state(gdk);
      geometry.maximized = state & GDK_WINDOW_STATE_MAXIMIZED;
      geometry.fullscreen = state & GDK_WINDOW_STATE_FULLSCREEN;
    }
  }

  void disconnect() {
    if (window == nullptr) return;
    for (gulong h : handlers) g_signal_handler_disconnect(window, h);
    handlers.clear();
    // Clearing the window makes later take_* calls no-ops and a second disconnect harmless, as
    // when the destroy handler has already run before the store's destructor.
    window = nullptr;
  }
};

WindowStateStore::WindowStateStore(WindowStateOptions options) : options_(std::move(options)) {}

WindowStateStore::~WindowStateStore() {
  // The handlers carry raw Tracked pointers that die with tracked_, so they must be disconnected
  // from windows that outlive the store.
  for (auto& [label, tracked] : tracked_) tracked->disconnect();
}

std::expected<fs::path, std::string> WindowStateStore::file_path() const {
  if (!base::is_plain_name(options_.identifier) || !base::is_plain_name(options_.file_name)) {
    return std::unexpected("the window-state identifier and file name must be plain names");
  }
  auto config = base::config_home();
  if (!config) return std::unexpected(config.error());
  return *config / options_.identifier / options_.file_name;
}

bool WindowStateStore::is_denied(const std::string& label) const {
  return std::find(options_.denylist.begin(), options_.denylist.end(), label) !=
         options_.denylist.end();
}

std::expected<void, std::string> WindowStateStore::load() {
  // loaded_ is set before anything can fail, so restore() and save() do not retry a file that
  // could not be read. remembered_ is cleared first, so a failure leaves it empty.
  loaded_ = true;
  remembered_.clear();
  auto path = file_path();
  if (!path) return std::unexpected(path.error());
  auto text = base::read_regular_file(*path, kMaxFileBytes);
  if (!text) {
    // A missing file is a first run, not an error.
    if (text.error().missing()) return {};
    return std::unexpected("cannot read " + path->string() + ": " + text.error().text);
  }
  auto parsed = parse_window_state(*text);
  if (!parsed) return std::unexpected(path->string() + " is not a window-state file");
  for (auto& [label, g] : *parsed)
    if (!is_denied(label)) remembered_[label] = g;
  return {};
}

std::optional<WindowGeometry> WindowStateStore::remembered(const std::string& label) const {
  // A followed window's live geometry wins over what the file said.
  if (auto it = tracked_.find(label); it != tracked_.end()) return it->second->geometry;
  if (auto it = remembered_.find(label); it != remembered_.end()) return it->second;
  return std::nullopt;
}

namespace {

bool on_some_monitor(const WindowGeometry& g) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !g.position) return false;
  // Size is at least 1×1, so a position with no size still forms a rectangle that can intersect.
  // Example: a window remembered at (5000, 0) with one 1920×1080 monitor at the origin meets no
  // monitor and is not moved.
  GdkRectangle rect{g.position->first, g.position->second, std::max(g.width, 1),
                    std::max(g.height, 1)};
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle area;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &area);
    if (gdk_rectangle_intersect(&rect, &area, nullptr)) return true;
  }
  return false;
}

}  // namespace

void WindowStateStore::restore(GtkWindow* window, const std::string& label, bool may_show) {
  if (window == nullptr || is_denied(label)) return;
  if (!loaded_) (void)load();
  // Restoring a label again disconnects the old window's handlers before its Tracked is replaced
  // below, so no handler keeps pointing at the freed record.
  if (auto old = tracked_.find(label); old != tracked_.end()) old->second->disconnect();

  auto tracked = std::make_unique<Tracked>();
  tracked->store = this;
  tracked->label = label;
  tracked->window = window;
  auto remembered_it = remembered_.find(label);
  const unsigned flags = options_.flags;

  if (remembered_it != remembered_.end()) {
    const WindowGeometry& g = remembered_it->second;
    tracked->geometry = g;
    if (flags & kWindowDecorations) gtk_window_set_decorated(window, g.decorated);
    if ((flags & kWindowSize) && g.width > 0 && g.height > 0) {
      gtk_window_resize(window, g.width, g.height);
    }
    if ((flags & kWindowPosition) && on_some_monitor(g)) {
      gtk_window_move(window, g.position->first, g.position->second);
    }
    if ((flags & kWindowMaximized) && g.maximized) gtk_window_maximize(window);
    if ((flags & kWindowFullscreen) && g.fullscreen) gtk_window_fullscreen(window);
    // Windows are only ever shown here, never hidden: a window remembered as hidden stays as it
    // was built.
    if (may_show && (flags & kWindowVisible) && g.visible) gtk_widget_show(GTK_WIDGET(window));
  } else {
    // Without an entry the current size is recorded, so save() has a size even if no
    // configure-event arrives. The position stays unset.
    int w = 0, h = 0;
    gtk_window_get_size(window, &w, &h);
    tracked->geometry.width = w;
    tracked->geometry.height = h;
  }

  // This pointer stays valid after the unique_ptr moves into tracked_, because the Tracked itself
  // stays where it is on the heap.
  Tracked* t = tracked.get();
  auto connect = [&](const char* signal, GCallback callback) {
    t->handlers.push_back(g_signal_connect(window, signal, callback, t));
  };
  // The unary plus turns each capture-less lambda into a plain function pointer for G_CALLBACK.
  // Returning FALSE lets GTK's own handling of the event go on.
  connect("configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
            static_cast<Tracked*>(data)->take_normal_geometry();
            return FALSE;
          }));
  connect("window-state-event",
          G_CALLBACK(+[](GtkWidget*, GdkEventWindowState*, gpointer data) -> gboolean {
            static_cast<Tracked*>(data)->take_flags();
            return FALSE;
          }));
  connect("show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            static_cast<Tracked*>(data)->geometry.visible = true;
          }));
  connect("hide", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            static_cast<Tracked*>(data)->geometry.visible = false;
          }));
  // A destroyed window keeps what was last seen of it.
  connect("destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
            static_cast<Tracked*>(data)->disconnect();
          }));
  tracked_[label] = std::move(tracked);
}

void WindowStateStore::snapshot(Tracked& tracked) {
  tracked.take_normal_geometry();
  tracked.take_flags();
}

std::expected<void, std::string> WindowStateStore::save() {
  // Loading first keeps the file's entries for labels not seen in this run from being lost.
  if (!loaded_) (void)load();
  auto path = file_path();
  if (!path) return std::unexpected(path.error());
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [label, g] : remembered_) {
    if (!is_denied(label)) out[label] = g.to_json(options_.flags);
  }
  // Followed windows are written after the remembered ones and overwrite their entries. They are
  // never denied, because restore() skips denied labels.
  for (auto& [label, tracked] : tracked_) {
    snapshot(*tracked);
    remembered_[label] = tracked->geometry;
    out[label] = tracked->geometry.to_json(options_.flags);
  }
  if (auto made = base::make_private_dir(path->parent_path()); !made)
    return std::unexpected(made.error().text());
  if (auto written = base::write_file_atomic(*path, out.dump(2), 0600); !written)
    return std::unexpected(written.error().text());
  return {};
}

namespace {

class WindowStatePlugin : public Plugin {
 public:
  explicit WindowStatePlugin(WindowStateOptions options) : store_(std::move(options)) {}
  std::string name() const override { return "window-state"; }
  void on_window_created(App&, Window& window, const WindowOptions& options) override {
    // The window's requested visibility is passed as may_show, so a window built hidden is not
    // shown by restore.
    store_.restore(static_cast<GtkWindow*>(window.gtk_window()), window.label(), options.visible);
  }
  // Errors of the save at exit are dropped.
  void on_exit(App&) override { (void)store_.save(); }

 private:
  WindowStateStore store_;
};

}  // namespace

std::unique_ptr<Plugin> make_window_state_plugin(WindowStateOptions options) {
  return std::make_unique<WindowStatePlugin>(std::move(options));
}

}  // namespace wv
