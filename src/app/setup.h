#pragma once

#include "app/facilities.h"
#include "app/handlers.h"
#include "context/app_context.h"
#include "web/app.h"

namespace lumra::app {

// Builds what the user sees at start: the main window, the hot key, the deep-link scheme
// and the links pending at start, the tray, and the update check.
wv::Outcome setup_app(wv::App& app, Facilities& facilities, const HotKey& hot_key);

// The deep-link schemes of the application's plugin settings.
std::vector<std::string> deep_link_schemes(const context::AppContext& ctx);

// Registers the schemes with the desktop on the blocking pool once the first page has
// loaded; the first failure ends the registration, silently.
void register_schemes_later(const wv::App& app, std::shared_ptr<wv::DeepLinks> links,
                            std::vector<std::string> schemes);

// The main window's settings.
wv::WindowOptions main_window_options();

}  // namespace lumra::app
