/*
 * Manages one per-user XDG autostart entry described by the options. entry_path locates the file
 * and entry_text builds its content; enable writes that text, disable unlinks the file, and
 * is_enabled parses it with GKeyFile. Each method recomputes the path from the current
 * environment, and the options are the only state kept.
 */
#include "facilities/autostart.h"

#include <unistd.h>

#include <cerrno>

#include <glib.h>

#include "facilities/xdg.h"
#include "base/files.h"
#include "base/text.h"

namespace wv {

namespace fs = std::filesystem;

namespace {
// A desktop entry is a few lines; a larger file is not one of ours.
constexpr std::size_t kMaxEntryBytes = 1 << 20;
}  // namespace

std::expected<fs::path, std::string> Autostart::entry_path() const {
  // The name becomes a file name, so it must pass is_plain_name and contain no line feed.
  if (!base::is_plain_name(options_.name) || options_.name.find('\n') != std::string::npos) {
    return std::unexpected("the autostart entry name can't be used as a file name");
  }
  auto config = base::config_home();
  if (!config) return std::unexpected(config.error());
  return *config / "autostart" / (options_.name + ".desktop");
}

std::expected<std::string, std::string> Autostart::entry_text() const {
  // The program comes first, then its arguments. xdg::exec_value quotes them into one Exec value
  // and may refuse them.
  std::vector<std::string> argv{options_.program};
  argv.insert(argv.end(), options_.args.begin(), options_.args.end());
  auto exec = xdg::exec_value(argv);
  if (!exec) return std::unexpected(exec.error());
  // Desktop entry values must be UTF-8, and the Name line carries the name only escaped, not
  // transcoded.
  if (!g_utf8_validate(options_.name.data(), static_cast<gssize>(options_.name.size()), nullptr)) {
    return std::unexpected("the autostart entry name is not valid UTF-8");
  }
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.0\n";
  text += "Name=" + xdg::escape_value(options_.name) + "\n";
  text += "Exec=" + *exec + "\n";
  text += "Terminal=false\nStartupNotify=false\n";
  return text;
}

std::expected<bool, std::string> Autostart::is_enabled() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  // The read is capped at kMaxEntryBytes. A missing file means "not enabled" rather than an error,
  // so absence is handled the same way in disable.
  auto text = base::read_regular_file(*path, kMaxEntryBytes);
  if (!text) {
    if (text.error().missing()) return false;
    return std::unexpected("cannot read " + path->string() + ": " + text.error().text);
  }
  g_autoptr(GKeyFile) file = g_key_file_new();
  g_autoptr(GError) error = nullptr;
  if (!g_key_file_load_from_data(file, text->data(), text->size(), G_KEY_FILE_NONE, &error))
    return std::unexpected("cannot read " + path->string() + ": " + error->message);
  if (!g_key_file_has_group(file, "Desktop Entry"))
    return std::unexpected(path->string() + " is not a desktop entry");
  // A missing or unreadable Hidden key: not hidden.
  return !g_key_file_get_boolean(file, "Desktop Entry", "Hidden", nullptr);
}

std::expected<void, std::string> Autostart::enable() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  auto text = entry_text();
  if (!text) return std::unexpected(text.error());
  // The entry is rewritten whole from entry_text, which has no Hidden key.
  return xdg::write_entry(*path, *text);
}

std::expected<void, std::string> Autostart::disable() const {
  auto path = entry_path();
  if (!path) return std::unexpected(path.error());
  // ENOENT is ignored so disabling twice succeeds; any other errno is reported with its text.
  if (unlink(path->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected("cannot remove " + path->string() + ": " + base::errno_text(errno));
  }
  return {};
}

}  // namespace wv
