#include "app/windows.h"

#include <algorithm>

#include "app/facilities.h"
#include "app/texts.h"
#include "state/app_state.h"
#include "base/diagnostic.h"

namespace lumra::app {
namespace {

std::atomic<bool> glance_had_focus{false};
// Set when the start page took the place of a main-window page whose web process kept
// ending: the start page's own first open_app leaves the web client closed, so that a page
// that keeps losing its process is not opened again by itself; the user's retry opens it.
std::atomic<bool> web_client_held{false};

constexpr int kGlanceWidth = 380, kGlanceHeight = 320;
constexpr int kMiniWidth = 440, kMiniHeight = 252;

}  // namespace

Position place_widget(const wv::MonitorInfo& monitor, bool top, double width, double height) {
  double s = monitor.scale > 0 ? monitor.scale : 1;
  double x = monitor.x / s, y = monitor.y / s, w = monitor.width / s, h = monitor.height / s;
  Position p;
  p.x = std::max(x, x + w - width - 8);
  p.y = top ? y + 8 : std::max(y, y + h - height - 8);
  return p;
}

void show_main_window(const wv::App& app) {
  auto main = app.window(kMainWindow);
  if (!main) return;
  // Fails only once the window is gone, as the program ends: nothing is left to show.
  (void)main->present();
}

void navigate_main_window(const wv::App& app, std::string_view query) {
  auto main = app.window(kMainWindow);
  if (!main) return;
  std::string address = wv::App::local_origin() + "/index.html";
  if (!query.empty()) {
    address += "?";
    address += query;
  }
  auto done = main->navigate(address);
  if (!done) base::write_stderr_line("lumra shell navigate failed: " + done.error());
}

std::expected<wv::Window, std::string> ensure_widget_window(const wv::App& app,
                                                            const std::string& label,
                                                            const std::string& page,
                                                            const std::string& title, int width,
                                                            int height) {
  if (auto existing = app.window(label)) return *existing;
  wv::WindowOptions o;
  o.label = label;
  o.page = page;
  o.title = title;
  o.width = width;
  o.height = height;
  o.resizable = false;
  o.decorations = false;
  o.always_on_top = true;
  o.skip_taskbar = true;
  o.visible = false;
  o.transparent = true;
  return app.create_window(o);
}

std::optional<Position> widget_position(const wv::App& app, bool top, double width, double height) {
  auto main = app.window(kMainWindow);
  if (!main) return std::nullopt;
  auto monitor = main->monitor();
  if (!monitor) return std::nullopt;
  return place_widget(*monitor, top, width, height);
}

void toggle_glance_window(const wv::App& app, bool toggle) {
  auto glance =
      ensure_widget_window(app, kGlanceWindow, "widgets/glance.html",
                           text::widget_title(text::kGlance), kGlanceWidth, kGlanceHeight);
  if (!glance) {
    base::write_stderr_line("tray glance not opened: " + glance.error());
    return;
  }
  // The window calls below fail only once the window is gone, as the program ends: their
  // outcomes are dropped.
  auto visible = glance->is_visible();
  if (visible && *visible) {
    if (toggle)
      (void)glance->hide();
    else
      (void)glance->set_focus();
    return;
  }
  if (auto pos = widget_position(app, true, kGlanceWidth, kGlanceHeight))
    (void)glance->set_position(pos->x, pos->y);
  glance_had_focus.store(false);
  (void)glance->present();
}

void show_mini_window(const wv::App& app, MiniMode mode) {
  bool existed = app.window(kMiniWindow).has_value();
  auto mini = ensure_widget_window(app, kMiniWindow, "widgets/mini.html",
                                   text::widget_title(text::kMini), kMiniWidth, kMiniHeight);
  if (!mini) {
    base::write_stderr_line("mini window not opened: " + mini.error());
    return;
  }
  // The window calls below fail only once the window is gone, as the program ends: their
  // outcomes are dropped.
  bool show = mode == MiniMode::Show;
  if (mode == MiniMode::Toggle) {
    auto visible = mini->is_visible();
    show = !(visible && *visible);
  }
  if (!show) {
    (void)mini->hide();
    return;
  }
  if (!existed) {
    if (auto pos = widget_position(app, false, kMiniWidth, kMiniHeight))
      (void)mini->set_position(pos->x, pos->y);
    (void)mini->set_size(kMiniWidth, kMiniHeight);
  }
  (void)mini->show();
}

void replace_lost_main_page(const wv::App& app, const wv::Window& main) {
  // The offline start page itself lost its process: the window stays empty until it is
  // next shown.
  auto url = main.url();
  if (url && *url == wv::App::local_origin() + "/index.html?offline=1") return;
  auto state = app.state<state::AppState>();
  if (state && state::session_token(*state)) web_client_held.store(true);
  navigate_main_window(app, "offline=1");
}

bool take_web_client_hold() {
  return web_client_held.exchange(false);
}

void notify(const wv::App& app, const std::string& title, const std::string& body) {
  if (auto notifier = app.state<wv::Notifier>()) app::notify(*notifier, title, body);
}

void handle_window_event(wv::App& app, wv::Window& window, wv::WindowEvent& event) {
  const std::string& label = window.label();
  using Kind = wv::WindowEvent::Kind;
  // The window of an event is there while the event is handled: hiding it can't fail.
  if (event.kind == Kind::PageGone) {
    // A widget's page is left empty until the widget is shown again; the main window shows
    // the start page instead.
    if (label == kMainWindow && !event.reload) replace_lost_main_page(app, window);
    return;
  }
  if (event.kind == Kind::CloseRequested) {
    if (label == kMainWindow) {
      event.prevent_close = true;
      (void)window.hide();
      auto hinted = app.state<Hinted>();
      if (hinted && !hinted->value.exchange(true)) {
        notify(app, text::still_running_title(), text::kStillRunningBody);
      }
    } else if (label == kMiniWindow || label == kGlanceWindow) {
      event.prevent_close = true;
      (void)window.hide();
    }
    return;
  }
  if (label != kGlanceWindow) return;
  if (event.kind == Kind::Focused) {
    glance_had_focus.store(true);
  } else if (event.kind == Kind::Unfocused) {
    if (glance_had_focus.exchange(false)) (void)window.hide();
  }
}

}  // namespace lumra::app
