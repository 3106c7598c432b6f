// Remembers the geometry of windows between runs in a JSON file under the application's
// configuration directory ($XDG_CONFIG_HOME/<identifier>/, else
// $HOME/.config/<identifier>/), one entry per window label. Main thread only.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _GtkWindow GtkWindow;

namespace wv {

class Plugin;

enum WindowStateFlag : unsigned {
  kWindowSize = 1u << 0,
  kWindowPosition = 1u << 1,
  kWindowMaximized = 1u << 2,
  kWindowVisible = 1u << 3,
  kWindowDecorations = 1u << 4,
  kWindowFullscreen = 1u << 5,
  kWindowAllState = (1u << 6) - 1,
};

struct WindowStateOptions {
  std::string identifier;  // names the configuration directory
  std::string file_name = ".window-state.json";
  // Labels whose geometry is neither saved nor restored.
  std::vector<std::string> denylist;
  unsigned flags = kWindowAllState;
};

// One window's remembered geometry; logical pixels, position of the frame's top left.
struct WindowGeometry {
  int width = 0, height = 0;
  std::optional<std::pair<int, int>> position;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  nlohmann::json to_json(unsigned flags) const;
  static std::optional<WindowGeometry> from_json(const nlohmann::json& value);
  bool operator==(const WindowGeometry&) const = default;
};

// The windows of a window-state file's text, by label; nothing when the text is not a JSON
// object. Entries that are not objects are left out.
std::optional<std::map<std::string, WindowGeometry>> parse_window_state(std::string_view text);

class WindowStateStore {
 public:
  explicit WindowStateStore(WindowStateOptions options);
  ~WindowStateStore();
  WindowStateStore(const WindowStateStore&) = delete;
  WindowStateStore& operator=(const WindowStateStore&) = delete;

  std::expected<std::filesystem::path, std::string> file_path() const;
  // Reads the file. A missing file is an empty state; a file that can't be read or parsed
  // is an error and leaves the state empty. restore() loads once by itself.
  std::expected<void, std::string> load();

  bool is_denied(const std::string& label) const;
  // Applies the remembered geometry of the label to a newly created window (before or
  // after it is shown) and follows the window from now on. A window remembered as visible
  // is shown; one remembered as hidden is not hidden. A position on no monitor is not
  // applied. Denied labels are left alone.
  // With `may_show` false a window built hidden stays hidden (a start that asked for it).
  void restore(GtkWindow* window, const std::string& label, bool may_show = true);
  // Writes the geometry of every followed window, and the remembered geometry of labels
  // not seen in this run, leaving out denied labels.
  std::expected<void, std::string> save();

  std::optional<WindowGeometry> remembered(const std::string& label) const;

  struct Tracked;

 private:
  void snapshot(Tracked& tracked);

  WindowStateOptions options_;
  bool loaded_ = false;
  std::map<std::string, WindowGeometry> remembered_;
  std::map<std::string, std::unique_ptr<Tracked>> tracked_;
};

// Serves "plugin:window-state|...": remembers window geometry, restored when a window is built
// and saved at exit.
std::unique_ptr<Plugin> make_window_state_plugin(WindowStateOptions options);

}  // namespace wv
