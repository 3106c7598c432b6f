/*
 * Turns what arrives from outside the pages into window actions and page events. route_link sorts
 * a link, and handle_deep_link acts on the result. Second launches, the deep-link facility's
 * events and the tray's "today" and "vision" entries all end in handle_deep_link. Tray entry ids
 * map to actions through a fixed table, and the quick-add hot key and tray entry both end in
 * quick_add. This shows the main window before emitting "lumra:quick-add".
 */
#include "app/handlers.h"

#include "app/windows.h"
#include "auth/callback.h"
#include "state/app_state.h"
#include "base/url.h"

namespace lumra::app {
namespace {
constexpr std::string_view kPrefix = "lumra://";
}

RoutedLink route_link(std::string_view link) {
  // Whatever parse_auth_callback accepts becomes SignInCode before the prefix test runs.
  if (auto code = auth::parse_auth_callback(link)) return {LinkRoute::SignInCode, *code};
  if (!link.starts_with(kPrefix)) return {LinkRoute::Ignore, {}};
  std::string_view trimmed = link;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  if (trimmed == "lumra://mini") return {LinkRoute::Mini, {}};
  if (trimmed == "lumra://glance") return {LinkRoute::Glance, {}};
  return {LinkRoute::Open, {}};
}

void handle_deep_link(const wv::App& app, const std::string& link) {
  RoutedLink routed = route_link(link);
  switch (routed.route) {
    case LinkRoute::SignInCode:
      // Without an AppState in the store the code is dropped, but the main window is still shown.
      if (auto state = app.state<state::AppState>())
        state::deliver_auth_callback(*state, std::move(routed.code));
      show_main_window(app);
      return;
    case LinkRoute::Mini:
      show_mini_window(app, MiniMode::Show);
      return;
    case LinkRoute::Glance:
      toggle_glance_window(app, false);
      return;
    case LinkRoute::Open:
      show_main_window(app);
      // The event carries the link as received, trailing slashes included.
      app.emit("lumra:open", link);
      return;
    case LinkRoute::Ignore:
      return;
  }
}

void quick_add(const wv::App& app) {
  show_main_window(app);
  app.emit("lumra:quick-add", nullptr);
}

// The views point into args and are only valid while args lives.
std::vector<std::string_view> deep_link_args(const std::vector<std::string>& args) {
  std::vector<std::string_view> out;
  for (const auto& a : args)
    if (std::string_view(a).starts_with(kPrefix)) out.emplace_back(a);
  return out;
}

bool has_hidden_flag(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

void handle_second_instance(const wv::App& app, const std::vector<std::string>& args,
                            const std::string&) {
  auto links = deep_link_args(args);
  // A second launch with no links just brings the main window up.
  if (links.empty()) {
    show_main_window(app);
    return;
  }
  for (auto link : links) handle_deep_link(app, std::string(link));
}

std::optional<std::vector<std::string>> deep_link_event_urls(std::string_view payload) {
  // Parsing with exceptions off yields a discarded value on bad JSON instead of throwing.
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  std::vector<std::string> urls;
  for (const auto& element : parsed) {
    if (!element.is_string()) return std::nullopt;
    auto normalised = base::normalize_url(element.get<std::string>());
    if (!normalised) return std::nullopt;
    urls.push_back(*normalised);
  }
  return urls;
}

void handle_deep_link_event(const wv::App& app, const std::string& payload) {
  auto urls = deep_link_event_urls(payload);
  if (!urls) return;
  for (const auto& url : *urls) handle_deep_link(app, url);
}

TrayAction tray_action(std::string_view id) {
  static constexpr std::pair<std::string_view, TrayAction> kIds[] = {
      {"open", TrayAction::Open},           {"quick", TrayAction::Quick},
      {"glance", TrayAction::Glance},       {"mini", TrayAction::Mini},
      {"today", TrayAction::Today},         {"vision", TrayAction::Vision},
      {"autostart", TrayAction::Autostart}, {"quit", TrayAction::Quit},
  };
  // A linear exact match over eight ids; an unknown or empty id gives None and the handler does
  // nothing.
  for (const auto& [name, action] : kIds)
    if (id == name) return action;
  return TrayAction::None;
}

void handle_tray_menu_event(const wv::App& app, const std::string& id,
                            const wv::Autostart& autostart,
                            const std::function<void(bool)>& set_autostart_check) {
  const TrayAction action = tray_action(id);
  if (action == TrayAction::Open) {
    show_main_window(app);
  } else if (action == TrayAction::Quick) {
    quick_add(app);
  } else if (action == TrayAction::Glance) {
    toggle_glance_window(app, true);
  } else if (action == TrayAction::Mini) {
    show_mini_window(app, MiniMode::Toggle);
  } else if (action == TrayAction::Today) {
    // These go through the Open route: the main window is shown and the link is emitted as
    // "lumra:open".
    handle_deep_link(app, "lumra://today");
  } else if (action == TrayAction::Vision) {
    handle_deep_link(app, "lumra://vision");
  } else if (action == TrayAction::Autostart) {
    auto enabled = autostart.is_enabled();
    // An unreadable state counts as off, so the click tries to enable.
    bool target = !(enabled && *enabled);
    // A switch that fails is not reported: the check mark follows the state read back.
    (void)(target ? autostart.enable() : autostart.disable());
    auto now = autostart.is_enabled();
    // The check mark follows a fresh read. If that read fails, it takes the target instead: for
    // instance, enabled reads true, so the target is false and disable runs. If the re-read then
    // fails, the mark is set off.
    if (set_autostart_check) set_autostart_check(now ? *now : target);
  } else if (action == TrayAction::Quit) {
    app.exit(0);
  }
}

void handle_tray_icon_event(const wv::App& app, const wv::TrayIconEvent& event) {
  // Only a released left button acts, so one click shows the window once.
  if (event.button == wv::TrayIconEvent::Button::Left && event.released) show_main_window(app);
}

void handle_quick_add_shortcut(const wv::App& app, std::uint32_t id, wv::ShortcutState state) {
  // The id is (0x0208 << 16) | 62 = 0x0208003E. Only Pressed acts, so releasing the keys adds no
  // second task.
  if (id == kQuickAddHotKeyId && state == wv::ShortcutState::Pressed) quick_add(app);
}

}  // namespace lumra::app
