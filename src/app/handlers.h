// Everything that reaches the program from outside its pages: deep links, second
// launches, the tray menu and icon, and the quick-add hot key.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/autostart.h"
#include "facilities/global_shortcut.h"
#include "facilities/tray.h"
#include "web/app.h"

namespace lumra::app {

// The quick-add hot key value: the modifiers Control (0x0008) and Shift (0x0200), the physical
// key Space (62, its place in the W3C UI Events list of key codes), and its id, the modifier
// bits shifted left by 16 places ORed with the key. The global-shortcut facility reports the
// key by that id.
inline constexpr std::uint32_t kQuickAddModifiers = 0x0208;
inline constexpr std::uint8_t kQuickAddKey = 62;
inline constexpr std::uint32_t kQuickAddHotKeyId = (kQuickAddModifiers << 16) | kQuickAddKey;
// The same combination as the facility grabs it on X11: Control+Shift and the key symbol of
// the space bar (0x0020).
inline constexpr wv::Hotkey kQuickAddHotKey{wv::kShortcutControl | wv::kShortcutShift, 0x0020};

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
void handle_tray_menu_event(const wv::App& app, const std::string& id,
                            const wv::Autostart& autostart,
                            const std::function<void(bool)>& set_autostart_check);
// The tray icon: a completed left click shows the main window.
void handle_tray_icon_event(const wv::App& app, const wv::TrayIconEvent& event);
// A global shortcut: the press of the quick-add hot key adds a task.
void handle_quick_add_shortcut(const wv::App& app, std::uint32_t id, wv::ShortcutState state);

}  // namespace lumra::app
