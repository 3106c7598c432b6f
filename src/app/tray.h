// The tray icon and its menu.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/facilities.h"
#include "facilities/tray.h"
#include "web/app.h"

namespace lumra::app {

inline constexpr char kTrayId[] = "lumra-tray";

// Kept in the state store for the run; main thread only.
struct TrayHolder {
  std::unique_ptr<wv::Tray> tray;
};

// The menu of the tray, in display order.
std::vector<wv::TrayMenuEntry> tray_menu(bool autostart_on);

// Builds the tray; an error stops the setup step.
wv::Outcome build_tray(const wv::App& app, Facilities& facilities, bool autostart_on);

// Sets or removes the title of the tray icon with this id; nothing when there is none.
void set_tray_title(const wv::App& app, const std::string& id,
                    const std::optional<std::string>& title);

}  // namespace lumra::app
