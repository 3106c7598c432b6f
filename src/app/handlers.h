// Everything that reaches the program from outside its pages: deep links, second
// launches, the tray menu and icon, and the quick-add hot key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/app.h"

namespace lumra::app {

// The quick-add hot key: Control+Shift and the physical key Space.
struct HotKey {
  std::uint32_t modifiers = 0x0208;  // Control (0x0008) | Shift (0x0200)
  std::uint8_t key = 62;             // Space in the physical key code order
  std::uint32_t id() const { return (modifiers << 16) | key; }
  bool operator==(const HotKey&) const = default;
};

// What a link asks for, in the order the tests run.
enum class LinkRoute { SignInCode, Mini, Glance, Open, Ignore };
struct RoutedLink {
  LinkRoute route;
  std::string code;  // for SignInCode
};
RoutedLink route_link(std::string_view link);

void handle_deep_link(const wv::App& app, const std::string& link);
void quick_add(const wv::App& app);
std::vector<std::string_view> deep_link_args(const std::vector<std::string>& args);
bool has_hidden_flag(const std::vector<std::string>& args);
void handle_second_instance(const wv::App& app, const std::vector<std::string>& args,
                            const std::string& cwd);
// The deep-link facility's new-URL event; its payload is JSON text of an array of URLs.
void handle_deep_link_event(const wv::App& app, const std::string& payload);
// The URLs of such a payload, each as the URL parser writes it back; nothing when the
// payload is not an array of texts that all parse as URLs.
std::optional<std::vector<std::string>> deep_link_event_urls(std::string_view payload);
// What a tray menu entry id asks for: the exact ids of the menu, anything else is None.
enum class TrayAction { Open, Quick, Glance, Mini, Today, Vision, Autostart, Quit, None };
TrayAction tray_action(std::string_view id);
// The tray menu: `set_autostart_check` sets the check mark of the autostart entry.
struct Autostart {
  std::function<std::expected<bool, std::string>()> is_enabled;
  std::function<std::expected<void, std::string>()> enable;
  std::function<std::expected<void, std::string>()> disable;
};
void handle_tray_menu_event(const wv::App& app, const std::string& id, const Autostart& autostart,
                            const std::function<void(bool)>& set_autostart_check);
enum class MouseButton { Left, Right, Middle };
enum class ButtonState { Up, Down };
void handle_tray_icon_click(const wv::App& app, MouseButton button, ButtonState state);
void handle_quick_add_shortcut(const wv::App& app, const HotKey& hot_key, const HotKey& fired,
                               bool pressed);

}  // namespace lumra::app
