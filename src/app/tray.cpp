/*
 * Creates the tray icon with its fixed menu, routes menu and icon events to the handlers, and
 * stores the created tray in a TrayHolder in the app's state store. set_tray_title later finds it
 * there by id. The menu callback reaches the tray only through a weak pointer, so a check-mark
 * update does nothing until the holder has its tray, and does nothing once the holder is gone.
 */
#include "app/tray.h"

#include "app/handlers.h"
#include "app/texts.h"
#include "context/app_context.h"

namespace lumra::app {

// Each entry id must match a tray_action id, or clicking it does nothing. The shortcut text is
// only shown beside the entry.
std::vector<wv::TrayMenuEntry> tray_menu(bool autostart_on) {
  using K = wv::TrayMenuEntry::Kind;
  return {
      {K::Item, "open", text::open_entry(), false, true, ""},
      {K::Item, "quick", text::kQuickAddEntry, false, true, "CmdOrCtrl+Shift+Space"},
      {K::Item, "glance", text::kGlance, false, true, ""},
      {K::Item, "mini", text::kMiniEntry, false, true, ""},
      {K::Separator, "", "", false, true, ""},
      {K::Item, "today", text::kTodayEntry, false, true, ""},
      {K::Item, "vision", text::kVisionEntry, false, true, ""},
      {K::Separator, "", "", false, true, ""},
      {K::Check, "autostart", text::kAutostartEntry, autostart_on, true, ""},
      {K::Item, "quit", text::quit_entry(), false, true, ""},
  };
}

wv::Outcome build_tray(const wv::App& app, Facilities& facilities, bool autostart_on) {
  auto ctx = app.state<context::AppContext>();
  wv::TrayOptions options;
  options.id = kTrayId;
  // Without an AppContext in the store the icon stays empty.
  if (ctx) {
    const auto& icon = ctx->default_window_icon;
    options.icon.width = static_cast<int>(icon.width);
    options.icon.height = static_cast<int>(icon.height);
    options.icon.rgba.assign(icon.rgba.begin(), icon.rgba.end());
  }
  options.tooltip = text::kProductName;
  options.menu = tray_menu(autostart_on);
  // The holder exists before the tray so the callbacks can capture it; the tray is placed in it
  // after creation succeeds.
  auto holder = std::make_shared<TrayHolder>();
  std::weak_ptr<TrayHolder> weak = holder;
  wv::App handle = app;
  options.on_menu = [handle, autostart = facilities.autostart, weak](const std::string& id) {
    handle_tray_menu_event(handle, id, *autostart, [weak](bool on) {
      // The menu has this check entry: setting it can't fail.
      if (auto h = weak.lock(); h && h->tray) (void)h->tray->set_checked("autostart", on);
    });
  };
  options.on_icon = [handle](const wv::TrayIconEvent& event) {
    handle_tray_icon_event(handle, event);
  };
  auto tray = wv::Tray::create(std::move(options));
  // On failure nothing is stored, and the error ends the setup step.
  if (!tray) return std::unexpected(tray.error());
  holder->tray = std::move(*tray);
  app.manage(holder);
  return {};
}

void set_tray_title(const wv::App& app, const std::string& id,
                    const std::optional<std::string>& title) {
  auto holder = app.state<TrayHolder>();
  // A missing holder or tray, or a different id, makes this a no-op; a nullopt title is passed
  // through unchanged.
  if (!holder || !holder->tray || holder->tray->id() != id) return;
  holder->tray->set_title(title);
}

}  // namespace lumra::app
