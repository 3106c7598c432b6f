// The once-per-start update check: when the update server offers a newer release, it is
// downloaded, verified and installed, the user is told, and the program restarts into it.
// Every other outcome ends the check in silence.
#pragma once

#include <string>

#include "facilities/updater.h"
#include "web/app.h"

namespace lumra::app {

// The updater's options for this program: the update server and key of its settings, this
// platform, the running program's file, and a local build's test certificate.
wv::UpdaterOptions update_options();

// Starts check_for_update on the worker pool and returns at once.
void spawn_update_check(const wv::App& app, wv::UpdaterOptions options);
// Installs an offered update, notifies, and restarts 2 s later; otherwise does nothing.
void check_for_update(const wv::App& app, const wv::UpdaterOptions& options);

// Builds the updater, checks with the running version and installs what is offered. True
// when an update was installed; every failure and "no update" is false, silently.
bool install_offered_update(const wv::UpdaterOptions& options, const std::string& version);

}  // namespace lumra::app
