// The base fixture of test suites that need an X server, a window manager or a session bus
// of their own, and GTK.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/private_desktop.h"

namespace testsupport {

// What a test suite's own desktop holds.
struct Desktop {
  bool display = false;         // an X server of its own (DISPLAY points at it)
  bool window_manager = false;  // openbox managing that display
  bool bus = false;             // a session bus of its own (DBUS_SESSION_BUS_ADDRESS)
  bool gtk = false;             // GTK initialised (on the display of the process, when no own one)
};

// The base fixture of a suite that needs a desktop of its own: made before the suite's first
// test and ended after its last. A suite with its own SetUpTestSuite calls this one first.
template <Desktop kDesktop>
class PrivateDesktopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (kDesktop.display || kDesktop.window_manager || kDesktop.bus) {
      desktop_ = new PrivateDesktop({.display = kDesktop.display || kDesktop.window_manager,
                                     .window_manager = kDesktop.window_manager,
                                     .bus = kDesktop.bus});
      ASSERT_TRUE(*desktop_);
    }
    if (kDesktop.gtk) {
      setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus calls on the main loop
      ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    }
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  static inline PrivateDesktop* desktop_ = nullptr;
};

}  // namespace testsupport
