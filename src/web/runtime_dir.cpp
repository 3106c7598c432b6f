/*
 * Reads the environment first and falls back to GLib's answer when the variable is unusable.
 */
#include "web/runtime_dir.h"

#include <cstdlib>

#include <glib.h>

namespace wv {

namespace fs = std::filesystem;

fs::path runtime_dir() {
  if (const char* value = std::getenv("XDG_RUNTIME_DIR"); value != nullptr && value[0] == '/') {
    std::error_code ec;
    if (fs::is_directory(value, ec)) return fs::path(value);
  }
  return fs::path(g_get_user_runtime_dir());
}

}  // namespace wv
