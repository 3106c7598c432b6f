// System-wide hot keys on X11: a passive key grab on the root window for each
// combination, with the Caps Lock and Num Lock variants, read through a GDK event
// filter. Main thread only (the GDK display's connection is used).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace wv {

enum ShortcutModifier : unsigned {
  kShortcutShift = 1u << 0,
  kShortcutControl = 1u << 1,
  kShortcutAlt = 1u << 2,
  kShortcutSuper = 1u << 3,
};

struct Hotkey {
  unsigned modifiers = 0;  // ShortcutModifier bits
  unsigned keysym = 0;     // an X key symbol, e.g. GDK_KEY_space
};

enum class ShortcutState { Pressed, Released };

class GlobalShortcuts {
 public:
  // Called on the main thread with the caller's id of the shortcut. A held key reports
  // one press; its release follows once.
  using Handler = std::function<void(uint32_t id, ShortcutState state)>;

  explicit GlobalShortcuts(Handler handler);
  ~GlobalShortcuts();
  GlobalShortcuts(const GlobalShortcuts&) = delete;
  GlobalShortcuts& operator=(const GlobalShortcuts&) = delete;

  // Grabs the combination. Fails when there is no X11 display, when no key produces the
  // symbol, when the id or the combination is already registered here, or when another
  // program holds the combination.
  std::expected<void, std::string> register_hotkey(uint32_t id, Hotkey hotkey);
  // Releases the grab; an unknown id is an error.
  std::expected<void, std::string> unregister(uint32_t id);
  void unregister_all();
  bool is_registered(uint32_t id) const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace wv
