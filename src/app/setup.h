#pragma once

#include "app/facilities.h"
#include "web/app.h"

namespace lumra::app {

// Builds what the user sees at start: the main window, the hot key, the deep-link scheme
// and the links pending at start, the tray, and the update check.
wv::Outcome setup_app(wv::App& app, Facilities& facilities);

}  // namespace lumra::app
