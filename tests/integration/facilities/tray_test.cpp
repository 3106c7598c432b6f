// The tray icon and its menu as another program on the session bus sees them: the
// StatusNotifierItem and its dbusmenu, clicked over D-Bus.
#include "facilities/tray.h"

#include <sys/stat.h>

#include <map>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "integration/facilities/support.h"
#include "support/desktop_test.h"

namespace {

using namespace std::chrono_literals;
using facility_test::BusPeer;
using facility_test::EnvGuard;
using facility_test::pump_for;
using facility_test::pump_until;
using facility_test::TempDir;
using Kind = wv::TrayMenuEntry::Kind;

// Builds w*h pixels of four bytes each (r, g, b, opaque alpha), so a 16x16 image holds 1024 bytes;
// BuildFailuresAreErrorValues relies on that size by removing one byte.
wv::TrayImage solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  wv::TrayImage image{w, h, {}};
  for (int i = 0; i < w * h; ++i) image.rgba.insert(image.rgba.end(), {r, g, b, 255});
  return image;
}

// Only kind, id and label are set; the other fields keep their defaults, so a separator needs no
// id or label.
wv::TrayMenuEntry entry(Kind kind, std::string id = {}, std::string label = {}) {
  wv::TrayMenuEntry e;
  e.kind = kind;
  e.id = std::move(id);
  e.label = std::move(label);
  return e;
}

// One direct child of the menu root from GetLayout: string properties are kept as they are, others
// as g_variant_print text, so a boolean reads "false" and a shortcut reads as a printed nested
// array.
struct MenuNode {
  int id = 0;
  std::map<std::string, std::string> props;  // printed values
};

// Each test gets its own XDG_RUNTIME_DIR, since the tray puts its icon directory under it (checked
// as runtime/id below); runtime is declared before runtime_env so the directory exists when the
// variable is set.
class TrayTest
    : public testsupport::PrivateDesktopTest<testsupport::Desktop{.bus = true, .gtk = true}> {
 protected:
  wv::TrayOptions options(const std::string& id) {
    wv::TrayOptions o;
    o.id = id;
    o.icon = solid(16, 16, 200, 10, 10);
    o.tooltip = "Tip text";
    o.title = "12:34";
    // The order matters: tests address entries by index (2 is the checked check entry, 3 has the
    // accelerator, 4 is disabled) and expect layout nodes in the same order.
    o.menu = {entry(Kind::Item, "open", "Open ✓"),          entry(Kind::Separator),
              entry(Kind::Check, "auto", "Start at login"), entry(Kind::Item, "quick", "Quick"),
              entry(Kind::Item, "off", "Disabled"),         entry(Kind::Item, "quit", "Quit")};
    o.menu[2].checked = true;
    o.menu[3].accelerator = "CmdOrCtrl+Shift+Space";
    o.menu[4].enabled = false;
    // Callbacks only record; tests read chosen and icon_events after pump_until, which iterates
    // the default main context.
    o.on_menu = [this](const std::string& id) { chosen.push_back(id); };
    o.on_icon = [this](const wv::TrayIconEvent& e) { icon_events.push_back(e); };
    return o;
  }

  std::string own_name() {
    // The peer addresses the tray by the unique name of this process's shared session-bus
    // connection; g_bus_get_sync returns a reference, released once the name is copied.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    std::string name = g_dbus_connection_get_unique_name(bus);
    g_object_unref(bus);
    return name;
  }

  std::string item_path(const std::string& id) {
    // D-Bus object path elements take only letters, digits and underscores, so "fac-tray-a"
    // becomes "/org/ayatana/NotificationItem/fac_tray_a".
    std::string path = "/org/ayatana/NotificationItem/" + id;
    for (auto& c : path) c = c == '-' ? '_' : c;
    return path;
  }

  std::string property(const std::string& path, const char* name) {
    // A failed Get comes back as "<error: ...>" text, so it never equals an expected value and
    // wait_exported keeps polling.
    auto r = peer.call(own_name(), path, "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (r->value == nullptr) return "<error: " + r->error + ">";
    GVariant* boxed = nullptr;
    g_variant_get(r->value, "(v)", &boxed);
    // Strings and object paths are read as text (Menu is an object path); any other type gives "".
    std::string out = g_variant_is_of_type(boxed, G_VARIANT_TYPE_STRING) ||
                              g_variant_is_of_type(boxed, G_VARIANT_TYPE_OBJECT_PATH)
                          ? g_variant_get_string(boxed, nullptr)
                          : "";
    g_variant_unref(boxed);
    return out;
  }

  std::vector<MenuNode> layout(const std::string& menu_path) {
    // Parent 0 with depth -1 and an empty property list asks for the whole tree with all
    // properties; the reply is (revision, (id, props, children)).
    auto r = peer.call(own_name(), menu_path, "com.canonical.dbusmenu", "GetLayout",
                       g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    std::vector<MenuNode> nodes;
    if (r->value == nullptr) {
      ADD_FAILURE() << r->error;
      return nodes;
    }
    guint revision = 0;
    GVariant* root = nullptr;
    g_variant_get(r->value, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      MenuNode node;
      GVariant* props = nullptr;
      GVariant* grand = nullptr;
      // Grandchildren are read only to be released: just the root's direct children are collected.
      g_variant_get(child, "(i@a{sv}@av)", &node.id, &props, &grand);
      GVariantIter iter;
      g_variant_iter_init(&iter, props);
      const char* key = nullptr;
      GVariant* value = nullptr;
      // "{&sv}" lends the key but hands over a reference to the value, hence the unref after each
      // entry.
      while (g_variant_iter_next(&iter, "{&sv}", &key, &value)) {
        if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
          node.props[key] = g_variant_get_string(value, nullptr);
        } else {
          gchar* printed = g_variant_print(value, FALSE);
          node.props[key] = printed;
          g_free(printed);
        }
        g_variant_unref(value);
      }
      g_variant_unref(props);
      g_variant_unref(grand);
      g_variant_unref(child);
      g_variant_unref(boxed);
      nodes.push_back(node);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    return nodes;
  }

  int node_id(const std::vector<MenuNode>& nodes, const std::string& label) {
    for (const auto& n : nodes) {
      // The first node with that label wins; -1 is returned when none matches.
      if (n.props.contains("label") && n.props.at("label") == label) return n.id;
    }
    return -1;
  }

  // The item appears on the bus once the library has its connection.
  void wait_exported(const std::string& id) {
    // On time-out the message shows the last answer, usually the "<error: ...>" text.
    ASSERT_TRUE(pump_until([&] { return property(item_path(id), "Id") == id; }, 10s))
        << property(item_path(id), "Id");
  }

  void click(const std::string& menu_path, int id) {
    // An empty error means only that the Event call was accepted; whether the callback ran is
    // checked by polling chosen.
    auto r = peer.call(own_name(), menu_path, "com.canonical.dbusmenu", "Event",
                       g_variant_new("(isvu)", id, "clicked", g_variant_new_string(""), 0u));
    EXPECT_EQ(r->error, "");
  }

  TempDir runtime;
  EnvGuard runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
  BusPeer peer;
  std::vector<std::string> chosen;
  std::vector<wv::TrayIconEvent> icon_events;
};

TEST_F(TrayTest, ExportsItemIconAndMenu) {
  ASSERT_TRUE(peer);
  auto tray = wv::Tray::create(options("fac-tray-a"));
  ASSERT_TRUE(tray.has_value()) << tray.error();
  wait_exported("fac-tray-a");
  const std::string path = item_path("fac-tray-a");

  EXPECT_EQ(property(path, "Id"), "fac-tray-a");
  EXPECT_EQ(property(path, "Status"), "Active");
  EXPECT_EQ(property(path, "Title"), "Tip text");
  EXPECT_EQ(property(path, "XAyatanaLabel"), "12:34");
  EXPECT_EQ(property(path, "Menu"), path + "/Menu");

  // The icon: a PNG of the given pixels in a private directory the item points to.
  auto dir = runtime.path() / "fac-tray-a";
  // The icon directory is runtime/id, the same one the item reports as IconThemePath.
  EXPECT_EQ((*tray)->icon_dir(), dir);
  EXPECT_EQ(property(path, "IconThemePath"), dir.string());
  auto icon_file = dir / (property(path, "IconName") + ".png");
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // Owner-only access: rwx for the owner, nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(icon_file.c_str(), nullptr);
  ASSERT_NE(pixbuf, nullptr) << icon_file;
  EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 16);
  const guchar* px = gdk_pixbuf_get_pixels(pixbuf);
  // The first pixel carries the colour given to solid.
  EXPECT_EQ((std::vector<int>{px[0], px[1], px[2]}), (std::vector<int>{200, 10, 10}));
  g_object_unref(pixbuf);

  auto nodes = layout(path + "/Menu");
  ASSERT_EQ(nodes.size(), 6u);
  EXPECT_EQ(nodes[0].props["label"], "Open ✓");
  EXPECT_EQ(nodes[1].props["type"], "separator");
  EXPECT_EQ(nodes[2].props["label"], "Start at login");
  EXPECT_EQ(nodes[2].props["toggle-type"], "checkmark");
  EXPECT_EQ(nodes[2].props["toggle-state"], "1");
  // "CmdOrCtrl+Shift+Space" is exported as the key list Control, Shift, space.
  EXPECT_EQ(nodes[3].props["shortcut"], "[['Control', 'Shift', 'space']]");
  EXPECT_EQ(nodes[4].props["enabled"], "false");
  EXPECT_EQ(nodes[5].props["label"], "Quit");

  // Replacing the icon writes a new file and drops the old one.
  ASSERT_TRUE((*tray)->set_icon(solid(8, 8, 0, 0, 255)).has_value());
  // Gives the tray a moment to publish the new IconName.
  pump_for(100ms);
  auto new_file = dir / (property(path, "IconName") + ".png");
  EXPECT_NE(new_file, icon_file);
  EXPECT_TRUE(std::filesystem::exists(new_file));
  EXPECT_FALSE(std::filesystem::exists(icon_file));

  // Resetting the held pointer destroys the tray: its icon file goes and the item no longer
  // answers Id.
  tray->reset();
  pump_for(100ms);
  EXPECT_FALSE(std::filesystem::exists(new_file));
  EXPECT_NE(property(path, "Id"), "fac-tray-a");
}

TEST_F(TrayTest, ClicksReachTheCallbackAndCheckStateIsSettableQuietly) {
  ASSERT_TRUE(peer);
  auto tray = wv::Tray::create(options("fac-tray-b"));
  ASSERT_TRUE(tray.has_value()) << tray.error();
  wait_exported("fac-tray-b");
  const std::string menu = item_path("fac-tray-b") + "/Menu";
  auto nodes = layout(menu);

  click(menu, node_id(nodes, "Open ✓"));
  ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }, 10s));
  EXPECT_EQ(chosen, std::vector<std::string>{"open"});

  // A check entry changes its own state before the callback hears of it.
  chosen.clear();
  click(menu, node_id(nodes, "Start at login"));
  ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }, 10s));
  EXPECT_EQ(chosen, std::vector<std::string>{"auto"});
  // The entry started checked, so the click turned it off before the callback ran.
  EXPECT_EQ((*tray)->is_checked("auto").value(), false);

  // Set from code: no callback, and the bus sees the new state.
  chosen.clear();
  ASSERT_TRUE((*tray)->set_checked("auto", true).has_value());
  // Setting the state it already has still succeeds.
  ASSERT_TRUE((*tray)->set_checked("auto", true).has_value());
  pump_for(200ms);
  EXPECT_TRUE(chosen.empty());
  EXPECT_EQ((*tray)->is_checked("auto").value(), true);
  EXPECT_EQ(layout(menu)[2].props["toggle-state"], "1");
  // "quit" is a plain item, not a check entry, and "nope" is no id at all: both are refused.
  EXPECT_FALSE((*tray)->set_checked("quit", true).has_value());
  EXPECT_FALSE((*tray)->set_checked("nope", true).has_value());

  // A disabled entry does nothing.
  click(menu, node_id(nodes, "Disabled"));
  // Time enough for a click to arrive; none should.
  pump_for(200ms);
  EXPECT_TRUE(chosen.empty());

  // The title next to the icon comes and goes.
  const std::string path = item_path("fac-tray-b");
  (*tray)->set_title(std::nullopt);
  pump_for(50ms);
  // With no title the label reads as empty.
  EXPECT_EQ(property(path, "XAyatanaLabel"), "");
  (*tray)->set_title("00:59");
  pump_for(50ms);
  EXPECT_EQ(property(path, "XAyatanaLabel"), "00:59");
}

TEST_F(TrayTest, ActivationOfTheIconIsReported) {
  ASSERT_TRUE(peer);
  auto tray = wv::Tray::create(options("fac-tray-c"));
  ASSERT_TRUE(tray.has_value()) << tray.error();
  wait_exported("fac-tray-c");
  const std::string path = item_path("fac-tray-c");

  auto activated = peer.call(own_name(), path, "org.kde.StatusNotifierItem", "Activate",
                             g_variant_new("(ii)", 10, 20));
  EXPECT_EQ(activated->error, "");
  ASSERT_TRUE(pump_until([&] { return !icon_events.empty(); }, 10s));
  EXPECT_EQ(icon_events[0].button, wv::TrayIconEvent::Button::Left);
  EXPECT_TRUE(icon_events[0].released);
  EXPECT_EQ(icon_events[0].x, 10);
  EXPECT_EQ(icon_events[0].y, 20);

  auto secondary = peer.call(own_name(), path, "org.kde.StatusNotifierItem", "SecondaryActivate",
                             g_variant_new("(ii)", 1, 2));
  EXPECT_EQ(secondary->error, "");
  ASSERT_TRUE(pump_until([&] { return icon_events.size() == 2; }, 10s));
  // SecondaryActivate is reported as the middle button.
  EXPECT_EQ(icon_events[1].button, wv::TrayIconEvent::Button::Middle);
  // Icon activation never goes to the menu callback.
  EXPECT_TRUE(chosen.empty());

  // Calls for another item are not taken for ours.
  auto other = peer.call(own_name(), item_path("fac-tray-zz"), "org.kde.StatusNotifierItem",
                         "Activate", g_variant_new("(ii)", 0, 0));
  // The path of an item that was never created is answered with an error.
  EXPECT_NE(other->error, "");
  pump_for(100ms);
  EXPECT_EQ(icon_events.size(), 2u);

  // After the tray is gone nothing is reported.
  tray->reset();
  // The reply is not checked: only the absence of a new event matters.
  peer.call(own_name(), path, "org.kde.StatusNotifierItem", "Activate",
            g_variant_new("(ii)", 0, 0));
  pump_for(100ms);
  EXPECT_EQ(icon_events.size(), 2u);
}

TEST_F(TrayTest, BuildFailuresAreErrorValues) {
  auto no_library = options("fac-tray-d");
  // The tray loads its indicator library from this list; the error names the library that failed.
  no_library.libraries = {"libno-such-indicator.so.9"};
  auto missing = wv::Tray::create(no_library);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().find("libno-such-indicator.so.9"), std::string::npos);

  auto bad_icon = options("fac-tray-d");
  // 1023 bytes no longer match 16*16*4.
  bad_icon.icon.rgba.pop_back();
  EXPECT_FALSE(wv::Tray::create(bad_icon).has_value());

  auto bad_accel = options("fac-tray-d");
  // An accelerator naming an unknown key is refused.
  bad_accel.menu[3].accelerator = "Ctrl+Shift+NoSuchKey";
  EXPECT_FALSE(wv::Tray::create(bad_accel).has_value());

  auto twice = options("fac-tray-d");
  // A second entry with the id "open" is refused.
  twice.menu.push_back(entry(Kind::Item, "open", "Again"));
  EXPECT_FALSE(wv::Tray::create(twice).has_value());

  // A slash in the id is refused.
  EXPECT_FALSE(wv::Tray::create(options("bad/id")).has_value());

  // The icon directory must be ours: a link to elsewhere is refused.
  TempDir elsewhere;
  // A symlink already sits where the icon directory for "fac-tray-e" would go.
  std::filesystem::create_directory_symlink(elsewhere.path(), runtime.path() / "fac-tray-e");
  EXPECT_FALSE(wv::Tray::create(options("fac-tray-e")).has_value());
  // Nothing was written through the link.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
}

}  // namespace
