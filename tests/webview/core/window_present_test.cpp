// Window::present brings a window forward from any state: minimised, hidden, or both, called
// on the main thread or from another one. Under a window manager of the test's own, read
// back from the X server: the window is mapped, in the normal state and the active window.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/desktop_test.h"
#include "support/web_fixture.h"
// After the headers above: GDK's X11 header brings Xlib's macros.
#include <gdk/gdkx.h>

namespace {

using namespace std::chrono_literals;

// What the X server and the window manager say of a top-level window.
struct XState {
  bool viewable = false;  // mapped, its frame too
  long wm_state = -1;     // WM_STATE: 1 normal, 3 iconic; -1 when there is none (withdrawn)
  bool active = false;    // the window manager's active window
  bool operator==(const XState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const XState& s) {
  return out << "{viewable " << s.viewable << ", WM_STATE " << s.wm_state << ", active " << s.active
             << "}";
}

// A connection of the test's own to the display.
class XReader {
 public:
  XReader() : display_(XOpenDisplay(nullptr)) {}
  ~XReader() {
    if (display_) XCloseDisplay(display_);
  }
  explicit operator bool() const { return display_ != nullptr; }

  XState state(::Window window) {
    XState s;
    XWindowAttributes attributes;
    if (XGetWindowAttributes(display_, window, &attributes))
      s.viewable = attributes.map_state == IsViewable;
    if (auto wm_state = first_long(window, "WM_STATE")) s.wm_state = *wm_state;
    auto active = first_long(DefaultRootWindow(display_), "_NET_ACTIVE_WINDOW");
    s.active = active && static_cast<::Window>(*active) == window;
    return s;
  }

  // Reads the state until it is `want` or the time is up; gives the last one read.
  XState wait_for(::Window window, const XState& want, std::chrono::milliseconds limit = 10s) {
    auto end = std::chrono::steady_clock::now() + limit;
    XState s = state(window);
    while (!(s == want) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(20ms);
      s = state(window);
    }
    return s;
  }

 private:
  std::optional<long> first_long(::Window window, const char* property) {
    Atom name = XInternAtom(display_, property, False);
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<long> out;
    if (XGetWindowProperty(display_, window, name, 0, 1, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data && count > 0 && format == 32)
      out = reinterpret_cast<long*>(data)[0];
    if (data) XFree(data);
    return out;
  }

  Display* display_;
};

::Window x_window_of(const wv::Window& window) {
  ::Window id = 0;
  wv::run_on_main_sync([&] {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
    if (gdk && GDK_IS_X11_WINDOW(gdk)) id = gdk_x11_window_get_xid(gdk);
  });
  return id;
}

using WindowPresent =
    testsupport::PrivateDesktopTest<testsupport::Desktop{.display = true, .window_manager = true}>;

TEST_F(WindowPresent, BringsTheWindowForwardFromEveryState) {
  const XState forward{true, 1, true};
  auto spec = testsupport::base_spec("org.example.wvpresent");
  spec.assets = std::make_shared<testsupport::MapAssets>(
      std::map<std::string, std::string>{{"/index.html", "<!doctype html><p>page</p>"}});
  spec.setup = testsupport::open_test_window;
  int status = testsupport::run_app(std::move(spec), [&](wv::App& app) {
    XReader x;
    ASSERT_TRUE(x);
    auto main = app.window("main");
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(testsupport::wait_loaded(*main, "app://localhost/index.html"));
    ::Window id = x_window_of(*main);
    ASSERT_NE(id, 0u);
    ASSERT_EQ(x.wait_for(id, forward), forward) << "the new window never came forward";
    // Another window, which takes the focus before each case.
    auto options = testsupport::test_window();
    options.label = "other";
    auto other = app.create_window(options);
    ASSERT_TRUE(other.has_value()) << other.error();
    ::Window other_id = x_window_of(*other);
    ASSERT_NE(other_id, 0u);

    auto minimise = [&] {
      ASSERT_TRUE(main->minimize());
      ASSERT_EQ(x.wait_for(id, {false, 3, false}).wm_state, 3);
    };
    auto hide = [&] { ASSERT_TRUE(main->hide()); };
    struct Case {
      const char* what;
      std::vector<std::function<void()>> steps;
      XState prepared;
      bool on_main_thread;
    } cases[] = {
        {"minimised", {minimise}, {false, 3, false}, false},
        {"hidden", {hide}, {false, -1, false}, false},
        {"minimised, then hidden", {minimise, hide}, {false, -1, false}, false},
        {"minimised, then hidden; on the main thread", {minimise, hide}, {false, -1, false}, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      ASSERT_TRUE(other->present());
      ASSERT_EQ(x.wait_for(other_id, forward), forward)
          << "the other window did not take the focus";
      for (const auto& step : c.steps) step();
      ASSERT_EQ(x.wait_for(id, c.prepared), c.prepared);
      wv::Outcome presented;
      if (c.on_main_thread)
        wv::run_on_main_sync([&] { presented = main->present(); });
      else
        presented = main->present();
      ASSERT_TRUE(presented) << presented.error();
      EXPECT_EQ(x.wait_for(id, forward), forward);
    }
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
