// Accelerator texts ("CmdOrCtrl+Shift+Space") read into GDK key values and modifiers.
#include <map>

#include <gtk/gtk.h>

#include "facilities/tray.h"
#include "base/text.h"

namespace wv {
namespace {

// Resolves one key token, 0 when nothing matches. It tries named keys case-insensitively, then F1
// to F24, then a single character, then a GDK key name as written. E.g. "F5" becomes "f5", n = 5,
// GDK_KEY_F1 + 4.
unsigned key_value(std::string_view token) {
  static const std::map<std::string, unsigned> named{
      {"space", GDK_KEY_space},
      {"tab", GDK_KEY_Tab},
      {"enter", GDK_KEY_Return},
      {"return", GDK_KEY_Return},
      {"escape", GDK_KEY_Escape},
      {"esc", GDK_KEY_Escape},
      {"backspace", GDK_KEY_BackSpace},
      {"delete", GDK_KEY_Delete},
      {"del", GDK_KEY_Delete},
      {"insert", GDK_KEY_Insert},
      {"home", GDK_KEY_Home},
      {"end", GDK_KEY_End},
      {"pageup", GDK_KEY_Page_Up},
      {"pagedown", GDK_KEY_Page_Down},
      {"up", GDK_KEY_Up},
      {"down", GDK_KEY_Down},
      {"left", GDK_KEY_Left},
      {"right", GDK_KEY_Right},
      {"arrowup", GDK_KEY_Up},
      {"arrowdown", GDK_KEY_Down},
      {"arrowleft", GDK_KEY_Left},
      {"arrowright", GDK_KEY_Right},
      {"plus", GDK_KEY_plus},
      {"minus", GDK_KEY_minus},
  };
  std::string name = base::lower(token);
  if (auto it = named.find(name); it != named.end()) return it->second;
  // Only "f" with one or two digits, which also keeps stoi in range; "F0" and "F25" fall through
  // to the later lookups.
  if (name.size() >= 2 && name[0] == 'f' &&
      name.find_first_not_of("0123456789", 1) == std::string::npos && name.size() <= 3) {
    int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<unsigned>(n - 1);
  }
  // One character of any case gives the key value of its lower-case form: "K" and "k" both give
  // GDK_KEY_k.
  if (g_utf8_validate(token.data(), static_cast<gssize>(token.size()), nullptr) &&
      g_utf8_strlen(token.data(), static_cast<gssize>(token.size())) == 1) {
    return gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(token.data())));
  }
  // GDK key names are case-sensitive; an unknown name gives GDK_KEY_VoidSymbol, returned as 0.
  std::string exact(token);
  unsigned value = gdk_keyval_from_name(exact.c_str());
  return value == GDK_KEY_VoidSymbol ? 0 : value;
}

}  // namespace

// Splits at every '+': modifiers in any order and case, then one key, last. E.g.
// "CmdOrCtrl+Shift+Space" gives GDK_KEY_space with Control and Shift. "Ctrl++" fails on its empty
// token; "plus" names that key.
std::expected<std::pair<unsigned, unsigned>, std::string> parse_accelerator(std::string_view text) {
  unsigned mods = 0;
  unsigned key = 0;
  size_t start = 0;
  // After the last token start passes text.size(), ending the loop; an empty text yields one empty
  // token, an error.
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    std::string_view token =
        text.substr(start, plus == std::string_view::npos ? text.npos : plus - start);
    start = plus == std::string_view::npos ? text.size() + 1 : plus + 1;
    std::string name = base::lower(token);
    if (name.empty()) return std::unexpected("\"" + std::string(text) + "\" is not an accelerator");
    // Nothing may follow the key, not even a modifier.
    if (key != 0) {
      return std::unexpected("\"" + std::string(text) + "\": the key must come last");
    }
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control") {
      mods |= GDK_CONTROL_MASK;
    } else if (name == "shift") {
      mods |= GDK_SHIFT_MASK;
    } else if (name == "alt" || name == "option") {
      mods |= GDK_MOD1_MASK;
    } else if (name == "cmd" || name == "command" || name == "super" || name == "meta") {
      mods |= GDK_SUPER_MASK;
    } else {
      key = key_value(token);
      if (key == 0) {
        return std::unexpected("\"" + std::string(text) + "\": unknown key \"" +
                               std::string(token) + "\"");
      }
    }
  }
  // Modifiers alone, e.g. "Ctrl+Shift", name no key.
  if (key == 0) return std::unexpected("\"" + std::string(text) + "\" names no key");
  return std::pair{key, mods};
}

}  // namespace wv
