#pragma once

#include <expected>
#include <string>
#include <vector>

#include "web/app.h"

namespace lumra::app {

// Start-up up to the event loop: the application as the event loop will run it, or the
// exit status of a fatal start-up error.
std::expected<wv::AppSpec, int> build_program(const std::vector<std::string>& args);

// Performs the whole start-up and hands the main thread to the event loop.
int run(int argc, char** argv);
}  // namespace lumra::app
