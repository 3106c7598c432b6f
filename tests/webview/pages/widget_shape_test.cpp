// The widget windows on a desktop of their own, without a compositing manager and with one:
// around their cards the desktop behind them shows, and they follow the compositing manager
// as it comes and goes.
#include <gtest/gtest.h>

#include "pages_fixture.h"
#include "support/desktop_test.h"

// After GoogleTest (Xlib's None).
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

using namespace pages;
using testsupport::run_app;
using testsupport::wait_loaded;

namespace {

// The desktop's colour, set as the root window's background.
constexpr unsigned long kDesktop = 0x3a7d44;

bool near(unsigned long a, unsigned long b) {
  for (int shift : {0, 8, 16}) {
    int x = static_cast<int>((a >> shift) & 0xff), y = static_cast<int>((b >> shift) & 0xff);
    if (std::abs(x - y) > 6) return false;
  }
  return true;
}

std::string hex(unsigned long pixel) {
  char text[8];
  std::snprintf(text, sizeof text, "%06lx", pixel & 0xffffff);
  return text;
}

// What the screen shows of one window, read from the root window as a screenshot would.
struct Look {
  std::vector<unsigned long> outside;  // points between the window's edge and its card
  unsigned long inside = 0;            // the card's middle
  bool shaped = false;                 // the window has a bounding shape of its own

  bool desktop_around_a_card() const {
    for (auto p : outside)
      if (!near(p, kDesktop)) return false;
    return !near(inside, kDesktop) && inside != 0;
  }
  std::string describe() const {
    std::string text = "outside:";
    for (auto p : outside) text += " " + hex(p);
    return text + " inside: " + hex(inside) + (shaped ? " shaped" : " unshaped");
  }
};

class ScreenReader {
 public:
  ScreenReader() : x_(XOpenDisplay(nullptr)) {}
  ~ScreenReader() {
    if (x_) XCloseDisplay(x_);
  }
  explicit operator bool() const { return x_ != nullptr; }

  // The desktop's background, as desktop programs set it: a root window pixmap named by
  // _XROOTPMAP_ID, which compositing managers draw behind the windows.
  void paint_desktop() {
    ::Window root = DefaultRootWindow(x_);
    Pixmap tile = XCreatePixmap(x_, root, 1, 1, DefaultDepth(x_, DefaultScreen(x_)));
    GC gc = XCreateGC(x_, tile, 0, nullptr);
    XSetForeground(x_, gc, kDesktop);
    XFillRectangle(x_, tile, gc, 0, 0, 1, 1);
    XFreeGC(x_, gc);
    XChangeProperty(x_, root, XInternAtom(x_, "_XROOTPMAP_ID", False), XA_PIXMAP, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&tile), 1);
    XSetWindowBackgroundPixmap(x_, root, tile);
    XClearWindow(x_, root);
    XSync(x_, False);
  }

  bool compositing() {
    return XGetSelectionOwner(x_, XInternAtom(x_, "_NET_WM_CM_S0", False)) != 0;
  }

  Look look(::Window window) {
    Look look;
    XWindowAttributes a{};
    if (!XGetWindowAttributes(x_, window, &a) || a.map_state != IsViewable) return look;
    int x = 0, y = 0;
    ::Window child = 0;
    XTranslateCoordinates(x_, window, DefaultRootWindow(x_), 0, 0, &x, &y, &child);
    XImage* image =
        XGetImage(x_, DefaultRootWindow(x_), x, y, a.width, a.height, AllPlanes, ZPixmap);
    if (image == nullptr) return look;
    const int w = a.width, h = a.height;
    for (auto [px, py] : {std::pair{2, 2}, {w - 3, 2}, {2, h / 2}, {w - 3, h / 2}})
      look.outside.push_back(XGetPixel(image, px, py) & 0xffffff);
    look.inside = XGetPixel(image, w / 2, h / 2) & 0xffffff;
    XDestroyImage(image);
    Bool bounding = False, clip = False;
    int bx, by, cx, cy;
    unsigned bw, bh, cw, ch;
    XShapeQueryExtents(x_, window, &bounding, &bx, &by, &bw, &bh, &clip, &cx, &cy, &cw, &ch);
    look.shaped = bounding;
    return look;
  }

 private:
  Display* x_;
};

// Polls until the look is what `want` asks; gives the last look.
Look wait_look(ScreenReader& screen, ::Window window,
               const std::function<bool(const Look&)>& want) {
  auto until = std::chrono::steady_clock::now() + 20s;
  Look look = screen.look(window);
  while (!want(look) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(25ms);
    look = screen.look(window);
  }
  return look;
}

bool wait_compositing(ScreenReader& screen, bool on) {
  auto until = std::chrono::steady_clock::now() + 20s;
  while (screen.compositing() != on) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(25ms);
  }
  return true;
}

using WidgetShape = testsupport::PrivateDesktopTest<testsupport::Desktop{.display = true}>;

TEST_F(WidgetShape, AroundItsCardTheDesktopShowsWithOrWithoutACompositingManager) {
  ScreenReader screen;
  ASSERT_TRUE(screen);
  screen.paint_desktop();
  auto fake = std::make_shared<FakeNative>();
  for (auto cmd : {"widget_open", "widget_mini", "widget_quick_add", "widget_tray_title"})
    fake->answer(cmd, nullptr);
  fake->answer("cloud_today", {{"ready", false},
                               {"day", "2025-03-07"},
                               {"tasks", Json::array()},
                               {"meeting", nullptr},
                               {"focus", nullptr}});
  int status = run_app(page_spec(fake), [&](wv::App& app) {
    DropHeldAtEnd drop{*fake};
    for (const char* label : {"glance", "mini"}) {
      SCOPED_TRACE(label);
      // Built hidden and shown once its page has loaded, as the program does.
      auto options = widget_window(label);
      options.visible = false;
      auto w = app.create_window(options);
      ASSERT_TRUE(w) << w.error();
      ASSERT_TRUE(wait_loaded(*w, std::string("app://localhost/widgets/") + label + ".html"));
      ASSERT_TRUE(w->show());
      ::Window xid = 0;
      wv::run_on_main_sync([&] {
        xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w->gtk_window())));
      });

      // No compositing manager: the window is cut to its card.
      ASSERT_FALSE(screen.compositing());
      auto cut = [](const Look& l) { return l.desktop_around_a_card() && l.shaped; };
      Look look = wait_look(screen, xid, cut);
      EXPECT_TRUE(cut(look)) << look.describe();

      {
        // A compositing manager starts: the window's clear pixels show the desktop, uncut.
        testsupport::Background manager({"xcompmgr"});
        ASSERT_TRUE(wait_compositing(screen, true));
        auto clear = [](const Look& l) { return l.desktop_around_a_card() && !l.shaped; };
        look = wait_look(screen, xid, clear);
        EXPECT_TRUE(clear(look)) << look.describe();
      }
      // And stops: cut again.
      ASSERT_TRUE(wait_compositing(screen, false));
      look = wait_look(screen, xid, cut);
      EXPECT_TRUE(cut(look)) << look.describe();
    }
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
