// Hot keys grabbed on the X server (Xvfb) and driven with xdotool.
#include "facilities/global_shortcut.h"

#include <gtest/gtest.h>

#include "integration/facilities/support.h"
#include "support/desktop_test.h"

// Xlib's macros last: they clash with names in the test framework.
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkkeysyms.h>
#include <gtk/gtk.h>

namespace {

using namespace std::chrono_literals;
using facility_test::pump_for;
using facility_test::pump_until;
using facility_test::run;
using wv::ShortcutState;

constexpr wv::Hotkey kCtrlShiftSpace{wv::kShortcutControl | wv::kShortcutShift, GDK_KEY_space};

// Another program's grab of Control+Shift+space with the given extra modifiers; the X error
// code it got (0: the grab is its own). The connection stays open while the result lives.
struct OtherProgram {
  Display* display = XOpenDisplay(nullptr);
  ~OtherProgram() {
    if (display != nullptr) XCloseDisplay(display);
  }
  int grab(unsigned extra) {
    static int error_code;
    error_code = 0;
    XSync(display, False);
    auto old = XSetErrorHandler([](Display*, XErrorEvent* e) {
      error_code = e->error_code;
      return 0;
    });
    XGrabKey(display, XKeysymToKeycode(display, XK_space), ControlMask | ShiftMask | extra,
             DefaultRootWindow(display), False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    XSetErrorHandler(old);
    return error_code;
  }
};

// Key grabs and lock keys are server-wide: this process gets an X server of its own.
class GlobalShortcutTest
    : public testsupport::PrivateDesktopTest<testsupport::Desktop{.display = true, .gtk = true}> {
 protected:
  void SetUp() override { ASSERT_NE(gdk_display_get_default(), nullptr) << "no display"; }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    auto out = run(args);
    ASSERT_EQ(out.status, 0) << out.err;
  }

  // Waits for the events a key stroke gives, then a little longer for any extra ones.
  void settle(size_t count) {
    pump_until([&] { return events.size() >= count; }, 10s);
    pump_for(150ms);
  }

  using Event = std::pair<uint32_t, ShortcutState>;
  std::vector<Event> events;
  wv::GlobalShortcuts shortcuts{
      [this](uint32_t id, ShortcutState s) { events.emplace_back(id, s); }};
};

TEST_F(GlobalShortcutTest, PressAndReleaseReachTheHandlerOnce) {
  auto registered = shortcuts.register_hotkey(62, kCtrlShiftSpace);
  ASSERT_TRUE(registered.has_value()) << registered.error();
  xdotool({"key", "ctrl+shift+space"});
  settle(2);
  EXPECT_EQ(events,
            (std::vector<Event>{{62, ShortcutState::Pressed}, {62, ShortcutState::Released}}));

  // Held down: one press; the release comes when the key goes up.
  events.clear();
  xdotool({"keydown", "ctrl+shift+space"});
  settle(1);
  EXPECT_EQ(events, (std::vector<Event>{{62, ShortcutState::Pressed}}));
  xdotool({"keyup", "space"});
  xdotool({"keyup", "ctrl+shift"});
  settle(2);
  EXPECT_EQ(events,
            (std::vector<Event>{{62, ShortcutState::Pressed}, {62, ShortcutState::Released}}));
}

TEST_F(GlobalShortcutTest, CapsLockAndNumLockDoNotMatter) {
  ASSERT_TRUE(shortcuts.register_hotkey(1, kCtrlShiftSpace).has_value());
  for (const char* lock : {"Caps_Lock", "Num_Lock"}) {
    events.clear();
    xdotool({"key", lock});
    xdotool({"key", "ctrl+shift+space"});
    xdotool({"key", lock});
    settle(2);
    EXPECT_EQ(events,
              (std::vector<Event>{{1, ShortcutState::Pressed}, {1, ShortcutState::Released}}))
        << lock;
  }
}

TEST_F(GlobalShortcutTest, OtherCombinationsAndUnregisteredKeysAreNotReported) {
  ASSERT_TRUE(shortcuts.register_hotkey(1, kCtrlShiftSpace).has_value());
  ASSERT_TRUE(shortcuts.register_hotkey(2, {wv::kShortcutAlt, GDK_KEY_F5}).has_value());
  xdotool({"key", "ctrl+space"});
  xdotool({"key", "shift+space"});
  xdotool({"key", "alt+F5"});
  settle(2);
  EXPECT_EQ(events,
            (std::vector<Event>{{2, ShortcutState::Pressed}, {2, ShortcutState::Released}}));

  events.clear();
  ASSERT_TRUE(shortcuts.unregister(1).has_value());
  EXPECT_FALSE(shortcuts.is_registered(1));
  xdotool({"key", "ctrl+shift+space"});
  pump_for(300ms);
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(shortcuts.unregister(1).has_value());
}

TEST_F(GlobalShortcutTest, DuplicatesAreRefusedAndUnregisterReleasesAtOnce) {
  ASSERT_TRUE(shortcuts.register_hotkey(1, kCtrlShiftSpace).has_value());
  auto same_id = shortcuts.register_hotkey(1, {wv::kShortcutAlt, GDK_KEY_F6});
  ASSERT_FALSE(same_id.has_value());
  auto same_keys = shortcuts.register_hotkey(2, kCtrlShiftSpace);
  ASSERT_FALSE(same_keys.has_value());
  EXPECT_NE(same_keys.error().find("already registered"), std::string::npos);
  EXPECT_FALSE(shortcuts.register_hotkey(3, {0, 0x0FFFFFF0}).has_value());  // no such key

  ASSERT_TRUE(shortcuts.unregister(1).has_value());
  OtherProgram other;
  ASSERT_NE(other.display, nullptr);
  EXPECT_EQ(other.grab(0), 0);
}

TEST_F(GlobalShortcutTest, KeyHeldByAnotherProgramIsAnErrorAndLeavesNoGrab) {
  {
    OtherProgram other;
    ASSERT_NE(other.display, nullptr);
    ASSERT_EQ(other.grab(0), 0);
    auto taken = shortcuts.register_hotkey(62, kCtrlShiftSpace);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error(), "the key combination is already taken by another program");
    EXPECT_FALSE(shortcuts.is_registered(62));
  }

  // Once the other program lets go, the combination can be had, with all its variants.
  ASSERT_TRUE(shortcuts.register_hotkey(62, kCtrlShiftSpace).has_value());
  xdotool({"key", "ctrl+shift+space"});
  settle(2);
  EXPECT_EQ(events.size(), 2u);
  OtherProgram third;
  ASSERT_NE(third.display, nullptr);
  EXPECT_EQ(third.grab(Mod2Mask), BadAccess);
  EXPECT_EQ(third.grab(LockMask), BadAccess);
}

TEST_F(GlobalShortcutTest, DestroyingReleasesTheGrabs) {
  {
    wv::GlobalShortcuts scoped([](uint32_t, ShortcutState) {});
    ASSERT_TRUE(scoped.register_hotkey(5, kCtrlShiftSpace).has_value());
  }
  // Another program gets the combination at once.
  OtherProgram other;
  ASSERT_NE(other.display, nullptr);
  EXPECT_EQ(other.grab(0), 0);
}

}  // namespace
