// The program's windows after start-up: the main window, the glance and mini widgets,
// their placement, and the window events of all three.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "web/app.h"

namespace lumra::app {

// Once-only flag: the first close of the main window shows the still-running notice.
struct Hinted {
  std::atomic<bool> value{false};
};

enum class MiniMode { Hide, Show, Toggle };

struct Position {
  double x = 0, y = 0;
  bool operator==(const Position&) const = default;
};

// Where a widget of this logical size goes on this monitor: top right (top) or bottom
// right, 8 logical pixels inside the work area, never past its left or top edge.
Position place_widget(const wv::MonitorInfo& monitor, bool top, double width, double height);

void show_main_window(const wv::App& app);
void navigate_main_window(const wv::App& app, std::string_view query);
std::expected<wv::Window, std::string> ensure_widget_window(const wv::App& app,
                                                            const std::string& label,
                                                            const std::string& page,
                                                            const std::string& title, int width,
                                                            int height);
void toggle_glance_window(const wv::App& app, bool toggle);
void show_mini_window(const wv::App& app, MiniMode mode);
std::optional<Position> widget_position(const wv::App& app, bool top, double width, double height);
void handle_window_event(wv::App& app, wv::Window& window, wv::WindowEvent& event);

// The main window's page lost its web process once too often to be loaded again: the start
// page in its offline state takes its place, and the web client stays closed until the user
// retries. Should the offline start page lose its process too, the window stays empty until
// it is shown again.
void replace_lost_main_page(const wv::App& app, const wv::Window& main);
// Whether open_app is to leave the web client closed this once (see replace_lost_main_page).
bool take_web_client_hold();

// Shows a desktop notification through the notification facility.
void notify(const wv::App& app, const std::string& title, const std::string& body);

}  // namespace lumra::app
