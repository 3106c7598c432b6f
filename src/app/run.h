#pragma once

namespace lumra::app {
// Performs the whole start-up and hands the main thread to the event loop.
int run(int argc, char** argv);
}  // namespace lumra::app
