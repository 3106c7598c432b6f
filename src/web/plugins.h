// The framework's own modules that pages reach: events, the calling window and web views.
#pragma once

#include <memory>

#include "web/app.h"

namespace wv {

std::unique_ptr<Plugin> make_event_plugin();
std::unique_ptr<Plugin> make_window_plugin();
std::unique_ptr<Plugin> make_webview_plugin();

}  // namespace wv
