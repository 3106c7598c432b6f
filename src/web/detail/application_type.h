// The application object: a GApplication subtype that carries a launch's start-up identifier
// to the instance that handles the launch, as the toolkit's own application type does. That
// type would also look for session managers and an inhibit portal on the bus at start, three
// round trips before the first window, and put each window's actions on the bus; nothing here
// uses them.
#pragma once

#include <string>

#include <gio/gio.h>

namespace wv {

// Keeps this launch's start-up identifier (DESKTOP_STARTUP_ID). Called before the toolkit
// starts: the toolkit takes the variable out of the environment as it does.
void keep_launch_startup_id();

// A new application object with this identifier, which handles command lines: a second
// launch hands its arguments, with its start-up identifier, to the instance running.
GApplication* new_application(const std::string& identifier);

}  // namespace wv
