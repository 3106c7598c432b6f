// Window geometry saved and restored across two "runs" (two stores), with real windows
// under openbox.
#include "facilities/window_state.h"

#include <gtest/gtest.h>

#include "integration/facilities/support.h"
#include "support/desktop_test.h"

// Xlib's macros (gdkx.h brings them) after GoogleTest: they clash with its names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace {

using namespace std::chrono_literals;
using facility_test::EnvGuard;
using facility_test::pump_for;
using facility_test::pump_until;
using facility_test::read_file;
using facility_test::TempDir;
using nlohmann::json;

// An X server and window manager of this process's own: placement and maximising must
// not depend on what parallel tests do. Each process (ctest runs one test per process)
// waits until the manager has the screen before the toolkit looks for it.
class WindowStateTest : public testsupport::PrivateDesktopTest<testsupport::Desktop{
                            .display = true, .window_manager = true, .gtk = true}> {
 protected:
  static void SetUpTestSuite() {
    PrivateDesktopTest::SetUpTestSuite();
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_STRNE(gdk_x11_screen_get_window_manager_name(gdk_screen_get_default()), "unknown");
    // The manager owns the screen before it answers requests: wait until it moves a window.
    GtkWidget* probe = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_show(probe);
    gtk_window_move(GTK_WINDOW(probe), 7, 9);
    bool moved = pump_until([&] { return position(GTK_WINDOW(probe)) == std::pair{7, 9}; }, 30s);
    gtk_widget_destroy(probe);
    ASSERT_TRUE(moved) << "the window manager does not place windows";
  }

  void TearDown() override {
    for (GtkWidget* w : windows_) gtk_widget_destroy(w);
    pump_for(50ms);
  }

  GtkWindow* make_window(int w, int h) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), w, h);
    windows_.push_back(window);
    return GTK_WINDOW(window);
  }

  static std::pair<int, int> position(GtkWindow* w) {
    int x = 0, y = 0;
    gtk_window_get_position(w, &x, &y);
    return {x, y};
  }
  static std::pair<int, int> size(GtkWindow* w) {
    int x = 0, y = 0;
    gtk_window_get_size(w, &x, &y);
    return {x, y};
  }

  void show_at(GtkWindow* w, int x, int y, int width, int height) {
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_move(w, x, y);
    gtk_window_resize(w, width, height);
    ASSERT_TRUE(pump_until(
        [&] {
          return position(w) == std::pair{x, y} && size(w) == std::pair{width, height};
        },
        10s))
        << position(w).first << "," << position(w).second;
    pump_for(100ms);  // let the configure events arrive
  }

  wv::WindowStateOptions options() {
    wv::WindowStateOptions o;
    o.identifier = "com.example.facility-test";
    o.denylist = {"widget"};
    return o;
  }

  json saved_file() {
    return json::parse(read_file(config.path() / "com.example.facility-test/.window-state.json"),
                       nullptr, false);
  }

  TempDir config;
  EnvGuard config_env{"XDG_CONFIG_HOME", config.path().string()};
  std::vector<GtkWidget*> windows_;
};

TEST_F(WindowStateTest, RoundTripLeavesDeniedLabelsOut) {
  {
    wv::WindowStateStore store(options());
    GtkWindow* main = make_window(300, 200);
    GtkWindow* widget = make_window(200, 100);
    GtkWindow* plain = make_window(250, 150);
    store.restore(main, "main");
    store.restore(widget, "widget");
    store.restore(plain, "plain");
    gtk_window_set_decorated(plain, FALSE);
    show_at(main, 100, 80, 420, 310);
    show_at(widget, 500, 400, 200, 100);
    show_at(plain, 30, 40, 260, 170);
    ASSERT_TRUE(store.save().has_value());
  }

  json file = saved_file();
  ASSERT_TRUE(file.is_object());
  EXPECT_FALSE(file.contains("widget"));
  EXPECT_EQ(file["main"], json({{"width", 420},
                                {"height", 310},
                                {"x", 100},
                                {"y", 80},
                                {"maximized", false},
                                {"visible", true},
                                {"decorated", true},
                                {"fullscreen", false}}));
  EXPECT_EQ(file["plain"]["decorated"], false);

  // The next run: the windows come back where they were, the denied one does not.
  TearDown();
  windows_.clear();
  wv::WindowStateStore store(options());
  GtkWindow* main = make_window(300, 200);
  GtkWindow* widget = make_window(200, 100);
  GtkWindow* plain = make_window(250, 150);
  gtk_window_set_position(main, GTK_WIN_POS_CENTER);
  store.restore(main, "main");
  store.restore(widget, "widget");
  store.restore(plain, "plain");
  gtk_widget_show(GTK_WIDGET(main));
  gtk_widget_show(GTK_WIDGET(widget));
  EXPECT_TRUE(pump_until(
      [&] {
        return position(main) == std::pair{100, 80};
      },
      10s))
      << position(main).first << "," << position(main).second;
  EXPECT_EQ(size(main), (std::pair{420, 310}));
  EXPECT_EQ(size(widget), (std::pair{200, 100}));
  EXPECT_FALSE(gtk_window_get_decorated(plain));
  // A window remembered as visible is shown.
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(plain)));
}

TEST_F(WindowStateTest, MaximizedAndHiddenWindowsKeepTheirNormalGeometry) {
  {
    wv::WindowStateStore store(options());
    GtkWindow* main = make_window(300, 200);
    GtkWindow* tray_only = make_window(300, 200);
    store.restore(main, "main");
    store.restore(tray_only, "hidden");
    show_at(main, 60, 50, 400, 300);
    gtk_window_maximize(main);
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_maximized(main); }, 10s));
    pump_for(150ms);
    // Closed to the tray before the program ends.
    show_at(tray_only, 120, 90, 350, 250);
    gtk_widget_hide(GTK_WIDGET(tray_only));
    pump_for(100ms);
    ASSERT_TRUE(store.save().has_value());
  }
  json file = saved_file();
  EXPECT_EQ(file["main"]["maximized"], true);
  EXPECT_EQ(file["main"]["width"], 400);
  EXPECT_EQ(file["main"]["height"], 300);
  EXPECT_EQ(file["main"]["x"], 60);
  EXPECT_EQ(file["hidden"]["visible"], false);
  EXPECT_EQ(file["hidden"]["x"], 120);
  EXPECT_EQ(file["hidden"]["width"], 350);

  wv::WindowStateStore store(options());
  GtkWindow* main = make_window(300, 200);
  GtkWindow* tray_only = make_window(300, 200);
  store.restore(main, "main");
  gtk_widget_show(GTK_WIDGET(tray_only));
  store.restore(tray_only, "hidden");
  gtk_widget_show(GTK_WIDGET(main));
  EXPECT_TRUE(pump_until([&] { return gtk_window_is_maximized(main); }, 10s));
  // Remembered as hidden: not hidden again at the next start.
  pump_for(100ms);
  EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(tray_only)));
  EXPECT_TRUE(pump_until([&] { return position(tray_only) == std::pair{120, 90}; }, 10s));
}

TEST_F(WindowStateTest, BadFilesAndPositionsOffScreenAreNotApplied) {
  auto dir = config.path() / "com.example.facility-test";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / ".window-state.json")
      << R"({"main": {"width": 333, "height": 222, "x": -5000, "y": -5000},)"
      << R"( "odd": {"width": "wide", "x": 1e40}, "widget": {"width": 10, "height": 10}})";
  wv::WindowStateStore store(options());
  ASSERT_TRUE(store.load().has_value());
  GtkWindow* main = make_window(300, 200);
  store.restore(main, "main");
  gtk_widget_show(GTK_WIDGET(main));
  ASSERT_TRUE(pump_until([&] { return size(main) == std::pair{333, 222}; }, 10s));
  pump_for(100ms);
  EXPECT_GT(position(main).first, -1000);
  ASSERT_TRUE(store.save().has_value());
  json file = saved_file();
  EXPECT_FALSE(file.contains("widget"));
  EXPECT_TRUE(file.contains("odd"));
  EXPECT_FALSE(file["odd"].contains("x"));

  // A file that is not JSON: an error on load, an empty state, and a fresh file on save.
  std::ofstream(dir / ".window-state.json") << "{not json";
  wv::WindowStateStore broken(options());
  EXPECT_FALSE(broken.load().has_value());
  EXPECT_FALSE(broken.remembered("main").has_value());
  ASSERT_TRUE(broken.save().has_value());
  EXPECT_TRUE(saved_file().is_object());
}

}  // namespace
