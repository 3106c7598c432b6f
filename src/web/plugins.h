// The framework's own modules that pages reach: events, the calling window, web views,
// and the notification member of the page API.
#pragma once

#include <functional>
#include <memory>

#include "facilities/window_state.h"
#include "web/app.h"

namespace wv {

std::unique_ptr<Plugin> make_event_plugin();
std::unique_ptr<Plugin> make_window_plugin();
std::unique_ptr<Plugin> make_webview_plugin();
// Notifications go to `send` (title, body); permission is always granted.
std::unique_ptr<Plugin> make_notification_plugin(
    std::function<void(const std::string&, const std::string&)> send);

// Remembers window geometry: restored when a window is built, saved at exit.
std::unique_ptr<Plugin> make_window_state_plugin(WindowStateOptions options);

}  // namespace wv
