// The base fixture of test suites that need an X server, a window manager or a session bus
// of their own, and GTK.
#pragma once

#include <stdlib.h>

// GoogleTest before Xlib (see private_desktop.h).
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
    if (kDesktop.display || kDesktop.window_manager) {
      display_ = new PrivateDisplay();
      ASSERT_TRUE(*display_);
      if (kDesktop.window_manager) {
        ASSERT_TRUE(display_->start_window_manager()) << "openbox did not manage the screen";
      }
    }
    if (kDesktop.bus) {
      bus_ = new PrivateBus();
      ASSERT_TRUE(*bus_);
    }
    if (kDesktop.gtk) {
      setenv("NO_AT_BRIDGE", "1", 1);  // no accessibility bus calls on the main loop
      ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
    }
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
    delete display_;
    display_ = nullptr;
  }

  static inline PrivateDisplay* display_ = nullptr;
  static inline PrivateBus* bus_ = nullptr;
};

}  // namespace testsupport
