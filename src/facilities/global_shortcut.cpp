/*
 * Grabs each registered key combination on the X root window once for every Caps Lock and Num Lock
 * state, so the shortcut fires whatever lock is on. It reads the root window's raw X events
 * through a GDK filter installed on the first successful grab. The shared State holds the grabs by
 * caller id and the keys currently held down. key_filter turns a matching press into one Pressed
 * call and that key's later release into one Released call, and swallows both events.
 * Unregistering gives back all four grabs and forgets any held key of that id.
 */
#include "facilities/global_shortcut.h"

#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

namespace wv {

namespace {

struct Grab {
  unsigned keycode = 0;
  // Only Shift, Control, Mod1 and Mod4 bits, from x_mask; each grab ORs a lock variant onto this.
  unsigned mask = 0;  // X modifier mask without Lock and Num Lock
};

}  // namespace

struct GlobalShortcuts::State {
  Handler handler;
  // Keyed by the caller's id; register_hotkey keeps any two entries from sharing both key code and
  // mask.
  std::map<uint32_t, Grab> grabs;
  // The key code of a combination that is down, and the shortcut it pressed.
  std::map<unsigned, uint32_t> down;
  // Set together with filtering on the first successful grab; the destructor reads both to remove
  // the filter.
  GdkWindow* root = nullptr;
  bool filtering = false;

  // Null unless the default GDK display is an X11 one: register_hotkey then fails, and unregister
  // still forgets the grab without ungrabbing.
  Display* display() const {
    GdkDisplay* gdk = gdk_display_get_default();
    if (gdk == nullptr || !GDK_IS_X11_DISPLAY(gdk)) return nullptr;
    return GDK_DISPLAY_XDISPLAY(gdk);
  }
};

namespace {

// The only state bits compared on a press, so Caps Lock, Num Lock and button bits never stop a
// match.
constexpr unsigned kModifierBits = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

// Finds the modifier row holding the Num Lock key code: found in row 4, the mask is 1 << 4, which
// is Mod2Mask. When no key produces Num Lock or the map can't be read, Mod2Mask is assumed.
unsigned numlock_mask(Display* display) {
  unsigned mask = 0;
  KeyCode numlock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map != nullptr) {
    for (int mod = 0; mod < 8 && numlock != 0; ++mod) {
      for (int k = 0; k < map->max_keypermod; ++k) {
        if (map->modifiermap[mod * map->max_keypermod + k] == numlock) mask = 1u << mod;
      }
    }
    XFreeModifiermap(map);
  }
  return mask != 0 ? mask : Mod2Mask;
}

// A passive grab matches modifiers exactly, so each of these four lock states needs its own grab.
std::vector<unsigned> lock_variants(Display* display) {
  unsigned num = numlock_mask(display);
  return {0, LockMask, num, LockMask | num};
}

// E.g. kShortcutControl | kShortcutAlt (2 | 4) gives ControlMask | Mod1Mask; other bits are
// dropped, and register_hotkey rejects them earlier.
unsigned x_mask(unsigned modifiers) {
  unsigned mask = 0;
  if (modifiers & kShortcutShift) mask |= ShiftMask;
  if (modifiers & kShortcutControl) mask |= ControlMask;
  if (modifiers & kShortcutAlt) mask |= Mod1Mask;
  if (modifiers & kShortcutSuper) mask |= Mod4Mask;
  return mask;
}

// Errors are trapped and discarded, so releasing a variant that was never held raises nothing
// through GDK.
void ungrab(Display* display, const Grab& grab) {
  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned variant : lock_variants(display)) {
    XUngrabKey(display, static_cast<int>(grab.keycode), grab.mask | variant,
               DefaultRootWindow(display));
  }
  gdk_x11_display_error_trap_pop_ignored(gdk);
  // Let go at once, not whenever the connection is next flushed.
  XFlush(display);
}

// Sees the root window's X events before GDK; returning GDK_FILTER_REMOVE keeps GDK from handling
// a shortcut's press or release.
GdkFilterReturn key_filter(GdkXEvent* native, GdkEvent*, gpointer data) {
  auto* state = static_cast<GlobalShortcuts::State*>(data);
  auto* event = static_cast<XEvent*>(native);
  if (event->type != KeyPress && event->type != KeyRelease) return GDK_FILTER_CONTINUE;
  unsigned keycode = event->xkey.keycode;
  if (event->type == KeyPress) {
    unsigned mask = event->xkey.state & kModifierBits;
    for (const auto& [id, grab] : state->grabs) {
      if (grab.keycode != keycode || grab.mask != mask) continue;
      // Auto-repeat sends more presses while the key is held: they are swallowed without a call.
      if (state->down.contains(keycode)) return GDK_FILTER_REMOVE;  // key repeat
      state->down[keycode] = id;
      GlobalShortcuts::Handler handler = state->handler;
      if (handler) handler(id, ShortcutState::Pressed);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }
  // The release carries whatever modifiers are still down (often none): match the key.
  auto it = state->down.find(keycode);
  // A release of a key no shortcut pressed goes on to GDK.
  if (it == state->down.end()) return GDK_FILTER_CONTINUE;
  uint32_t id = it->second;
  state->down.erase(it);
  GlobalShortcuts::Handler handler = state->handler;
  if (handler) handler(id, ShortcutState::Released);
  return GDK_FILTER_REMOVE;
}

}  // namespace

GlobalShortcuts::GlobalShortcuts(Handler handler) : state_(std::make_unique<State>()) {
  state_->handler = std::move(handler);
}

// The filter's data is state_, so it is removed here, and only if it was ever installed.
GlobalShortcuts::~GlobalShortcuts() {
  unregister_all();
  if (state_->filtering && state_->root != nullptr) {
    gdk_window_remove_filter(state_->root, key_filter, state_.get());
  }
}

std::expected<void, std::string> GlobalShortcuts::register_hotkey(uint32_t id, Hotkey hotkey) {
  Display* display = state_->display();
  // All checks before the grab touch only local state, so a failure here leaves nothing to undo.
  if (display == nullptr) return std::unexpected("global shortcuts need an X11 display");
  if (state_->grabs.contains(id)) return std::unexpected("a shortcut with this id is registered");
  if (hotkey.modifiers & ~(kShortcutShift | kShortcutControl | kShortcutAlt | kShortcutSuper)) {
    return std::unexpected("unknown modifier in the shortcut");
  }
  // Key code 0 means no key on the current keymap produces the symbol.
  KeyCode keycode = XKeysymToKeycode(display, hotkey.keysym);
  if (keycode == 0) return std::unexpected("no key on this keyboard produces the shortcut's key");
  Grab grab{keycode, x_mask(hotkey.modifiers)};
  for (const auto& [other_id, other] : state_->grabs) {
    if (other.keycode == grab.keycode && other.mask == grab.mask) {
      return std::unexpected("this key combination is already registered");
    }
  }

  GdkDisplay* gdk = gdk_display_get_default();
  gdk_x11_display_error_trap_push(gdk);
  for (unsigned variant : lock_variants(display)) {
    XGrabKey(display, keycode, grab.mask | variant, DefaultRootWindow(display), False,
             GrabModeAsync, GrabModeAsync);
  }
  // Grab errors arrive asynchronously; popping the trap waits for the server and gives the first
  // error code, or 0.
  int error = gdk_x11_display_error_trap_pop(gdk);
  if (error != 0) {
    // Some variants may have been grabbed before the error, so all four are given back. BadAccess
    // is the server's answer when another client holds that combination.
    ungrab(display, grab);
    if (error == BadAccess) {
      return std::unexpected("the key combination is already taken by another program");
    }
    char text[128] = {};
    XGetErrorText(display, error, text, sizeof text);
    return std::unexpected(std::string("the key combination could not be grabbed: ") + text);
  }

  // Installed once and kept until the destructor, even after every shortcut is unregistered.
  if (!state_->filtering) {
    state_->root = gdk_get_default_root_window();
    gdk_window_add_filter(state_->root, key_filter, state_.get());
    state_->filtering = true;
  }
  state_->grabs[id] = grab;
  return {};
}

std::expected<void, std::string> GlobalShortcuts::unregister(uint32_t id) {
  auto it = state_->grabs.find(id);
  if (it == state_->grabs.end()) return std::unexpected("no shortcut with this id is registered");
  if (Display* display = state_->display()) ungrab(display, it->second);
  // Drops a held key of this id, so a release after unregistering is passed on to GDK instead of
  // reported.
  std::erase_if(state_->down, [&](const auto& entry) { return entry.second == id; });
  state_->grabs.erase(it);
  return {};
}

void GlobalShortcuts::unregister_all() {
  while (!state_->grabs.empty()) (void)unregister(state_->grabs.begin()->first);
}

bool GlobalShortcuts::is_registered(uint32_t id) const {
  return state_->grabs.contains(id);
}

}  // namespace wv
