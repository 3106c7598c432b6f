// The user's runtime folder: where the layer writes the page module, and the place for other
// files that need not outlive the session.
#pragma once

#include <filesystem>

namespace wv {

// $XDG_RUNTIME_DIR when it is an absolute path to an existing folder, else GLib's fallback
// (the user's cache folder).
std::filesystem::path runtime_dir();

}  // namespace wv
