/*
 * Checks the permission authority built from the embedded manifests and resolution, shared by all
 * tests through authority(). One table of calls is judged by command key, window label and origin,
 * and every refusal must carry the same message; the grant table is then counted key by key and
 * one entry is examined grant by grant; finally the manifests are checked for their keys, their
 * allow and deny definitions, their default sets and how default references expand into command
 * keys.
 */
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/app_context.h"
#include "config/build_config.h"

namespace lumra::context {
namespace {

const PermissionAuthority& authority() {
  // Built on first use by an immediately invoked lambda and kept for the process, so every test
  // checks the same authority; EXPECT stands in for ASSERT because the lambda returns a value.
  static const PermissionAuthority a = [] {
    auto built = PermissionAuthority::build(embedded_manifests(), embedded_resolution(), true);
    EXPECT_TRUE(built) << built.error();
    return std::move(*built);
  }();
  return a;
}

// URLs of this build's configuration.
std::string web() {
  return build::kWebOrigin;
}
std::string apps_host() {
  // Appends the web origin's port, if any, to the apps domain. With no port, rfind lands on the
  // scheme's colon at index 5, so only a colon past index 6 counts: an origin ending in :8443
  // gives the domain plus :8443, one without a port the bare domain.
  std::string origin = build::kWebOrigin;
  auto colon = origin.rfind(':');
  std::string port = colon > 6 ? origin.substr(colon) : "";  // ":8443" or nothing
  return std::string(build::kAppsDomain) + port;
}
std::string web_host() {
  return web().substr(8);
}

constexpr const char* kLocal = "local";

// One call to judge: the command key, one label used for both window and webview, where the call
// comes from, and whether it must pass.
struct Case {
  std::string key;
  std::string window;
  std::string origin;  // kLocal or the calling page's URL
  bool allowed;
};

TEST(context_grants, CallsAreCheckedByKeyWindowAndOrigin) {
  const std::string W = web();
  // The remote cases probe the origin check: any path, query or fragment on the web client, deeper
  // hosts under the apps domain and an upper-case scheme pass, while the bare apps domain, plain
  // http, a lookalike host, user-info or a backslash that puts another host in the authority, a
  // wrong port, junk and the empty string fail. Labels compare exactly, and names that exist
  // nowhere fail the same way as ones not granted.
  const std::vector<Case> cases = {
      // Sign-in and opening the web client: the local start page only.
      {"sign_in", "main", kLocal, true},
      {"open_app", "main", kLocal, true},
      {"sign_in", "main", W + "/", false},
      {"open_app", "main", W + "/home", false},
      {"sign_in", "glance", kLocal, false},
      // Widget data: both widget windows and the main window's local page, never the web client.
      {"cloud_today", "glance", kLocal, true},
      {"cloud_today", "mini", kLocal, true},
      {"cloud_today", "main", kLocal, true},
      {"cloud_today", "main", W + "/", false},
      {"cloud_toggle_task", "mini", kLocal, true},
      {"cloud_toggle_task", "main", W + "/", false},
      {"focus_set", "glance", kLocal, true},
      {"focus_set", "main", W + "/", false},
      // The bridge's six commands: main window, local or web client; never the widgets.
      {"app_version", "main", kLocal, true},
      {"app_version", "main", W + "/", true},
      {"cloud_apply_local", "main", W + "/#home", true},
      {"cloud_snapshot", "main", W + "/", true},
      {"session_status", "main", W + "/", true},
      {"show_offline", "main", W + "/", true},
      {"sign_out", "main", kLocal, true},
      {"sign_out", "main", W + "/", true},
      {"app_version", "glance", kLocal, false},
      {"session_status", "mini", kLocal, false},
      {"sign_out", "glance", kLocal, false},
      // Widget actions and window moves: the widget windows only.
      {"widget_mini", "glance", kLocal, true},
      {"widget_open", "mini", kLocal, true},
      {"widget_quick_add", "glance", kLocal, true},
      {"widget_tray_title", "mini", kLocal, true},
      {"widget_tray_title", "main", kLocal, false},
      {"widget_open", "main", W + "/", false},
      {"plugin:window|hide", "glance", kLocal, true},
      {"plugin:window|minimize", "mini", kLocal, true},
      {"plugin:window|set_size", "glance", kLocal, true},
      {"plugin:window|start_dragging", "mini", kLocal, true},
      {"plugin:window|hide", "main", kLocal, false},
      {"plugin:window|set_size", "main", kLocal, false},
      {"plugin:window|minimize", "main", W + "/", false},
      // Showing the web view and the current deep link: the main window's local page only.
      {"plugin:webview|webview_show", "main", kLocal, true},
      {"plugin:webview|webview_show", "main", W + "/", false},
      {"plugin:webview|webview_show", "glance", kLocal, false},
      {"plugin:deep-link|get_current", "main", kLocal, true},
      {"plugin:deep-link|get_current", "main", W + "/", false},
      {"plugin:deep-link|get_current", "mini", kLocal, false},
      // The web client with any path, query or fragment, and any host below the apps domain.
      {"app_version", "main", W + "/a/b/c?x=1&y=2#frag", true},
      {"app_version", "main", W, true},
      {"app_version", "main", "https://x.y." + apps_host() + "/", true},
      {"plugin:event|listen", "main", "https://other." + apps_host() + "/p?q#h", true},
      {"app_version", "main", "HTTPS://" + web_host() + "/UPPER", true},
      // Not a page of the apps domain: bare domain, plain http, another host, another port.
      {"app_version", "main", "https://" + apps_host() + "/", false},
      {"plugin:event|listen", "main", "https://" + apps_host() + "/", false},
      {"app_version", "main", "http://" + web_host() + "/", false},
      {"plugin:event|listen", "main", "http://" + web_host() + "/", false},
      {"app_version", "main", "https://evil.example/", false},
      {"app_version", "main", "https://" + std::string(build::kAppsDomain) + ".evil.example/",
       false},
      {"app_version", "main", "https://" + web_host() + "@evil.example/", false},
      {"app_version", "main", "https://evil.example\\@" + web_host() + "/", false},
      {"app_version", "main", "https://evil" + apps_host() + "/", false},
      {"app_version", "main", "https://" + std::string(build::kAppsDomain) + ":1/", false},
      {"app_version", "main", "not a url", false},
      {"app_version", "main", "", false},
      // A remote page in a widget window gets nothing.
      {"plugin:event|listen", "glance", W + "/", false},
      {"cloud_today", "mini", W + "/", false},
      // Labels match exactly, case included.
      {"app_version", "Main", kLocal, false},
      {"cloud_today", "Glance", kLocal, false},
      {"plugin:event|listen", "main ", kLocal, false},
      // Events, notifications and the default facility commands: every window, local or web client.
      {"plugin:event|listen", "main", kLocal, true},
      {"plugin:event|unlisten", "glance", kLocal, true},
      {"plugin:event|emit", "mini", kLocal, true},
      {"plugin:event|emit_to", "main", W + "/", true},
      {"plugin:notification|is_permission_granted", "glance", kLocal, true},
      {"plugin:notification|request_permission", "main", W + "/", true},
      {"plugin:notification|notify", "mini", kLocal, true},
      {"plugin:window|inner_size", "main", W + "/", true},
      {"plugin:window|internal_toggle_maximize", "glance", kLocal, true},
      {"plugin:webview|get_all_webviews", "mini", kLocal, true},
      {"plugin:app|version", "main", W + "/", true},
      {"plugin:path|join", "glance", kLocal, true},
      {"plugin:image|new", "main", kLocal, true},
      {"plugin:menu|new", "mini", kLocal, true},
      {"plugin:tray|new", "main", W + "/", true},
      {"plugin:resources|close", "glance", kLocal, true},
      // Facilities that only native code drives.
      {"plugin:autostart|enable", "main", kLocal, false},
      {"plugin:autostart|is_enabled", "glance", kLocal, false},
      {"plugin:global-shortcut|register", "main", kLocal, false},
      {"plugin:updater|check", "main", kLocal, false},
      {"plugin:window-state|save_window_state", "main", kLocal, false},
      {"plugin:deep-link|register", "main", kLocal, false},
      {"plugin:window|close", "main", kLocal, false},
      {"plugin:app|hide", "main", kLocal, false},
      {"plugin:webview|create_webview", "main", kLocal, false},
      // Names that exist nowhere are refused by the grant check, not reported as not found.
      {"no_such_command", "main", kLocal, false},
      {"plugin:event|listen ", "main", kLocal, false},
      {"plugin:core|default", "main", kLocal, false},
      {"allow-app-version", "main", kLocal, false},
      {"", "main", kLocal, false},
  };
  // The same label fills window and webview, and a URL is set only for a remote origin.
  for (const auto& c : cases) {
    wv::CallContext call;
    call.command = c.key;
    call.args = nlohmann::json::object();
    call.window_label = c.window;
    call.webview_label = c.window;
    call.origin.local = c.origin == kLocal;
    if (!call.origin.local) call.origin.url = c.origin;
    auto refusal = authority().refuse(call);
    if (c.allowed) {
      // The message is only streamed when the check fails, which is when a refusal exists, so the
      // dereference there always has a value.
      EXPECT_FALSE(refusal) << c.key << " from " << c.window << " at " << c.origin << ": "
                            << *refusal;
    } else {
      ASSERT_TRUE(refusal) << c.key << " from " << c.window << " at " << c.origin;
      // Every refusal has one text, whether the command is unknown or simply not granted to this
      // window and origin.
      EXPECT_EQ(*refusal, "Command " + c.key + " not allowed by ACL");
    }
  }
}

TEST(context_grants, MatchingGrantsFollowTheCapabilities) {
  // The first field is the local flag; the remote origin is the web client's root page.
  wv::CallOrigin local{true, "app://localhost/index.html"};
  wv::CallOrigin remote{false, web() + "/"};
  // Each capability lists the event permissions twice: two grants per capability match.
  EXPECT_EQ(authority().matching_grants("plugin:event|listen", "main", "main", local).size(), 4u);
  EXPECT_EQ(authority().matching_grants("plugin:event|listen", "main", "main", remote).size(), 4u);
  EXPECT_EQ(authority().matching_grants("plugin:event|listen", "mini", "mini", local).size(), 2u);
  EXPECT_EQ(authority().matching_grants("app_version", "main", "main", local).size(), 2u);
  EXPECT_EQ(authority().matching_grants("app_version", "main", "main", remote).size(), 2u);
  EXPECT_TRUE(authority().matching_grants("app_version", "mini", "mini", local).empty());
}

TEST(context_grants, TableHas129KeysAnd602GrantsInResolutionOrder) {
  const CommandGrantTable& table = authority().allowed();
  // 129 keys = 4 event keys + 21 special keys + 104 shared ones, and 602 grants = 4 × 10 + 42 +
  // 104 × 5, which the loop below checks key by key.
  EXPECT_EQ(table.size(), 129u);
  std::size_t total = 0;
  for (const auto& [key, grants] : table) total += grants.size();
  EXPECT_EQ(total, 602u);

  const std::set<std::string> events = {"plugin:event|listen", "plugin:event|unlisten",
                                        "plugin:event|emit", "plugin:event|emit_to"};
  // Grants per key for the commands with their own rules; they sum to 6 × 4 + 3 × 2 + 12 × 1 = 42.
  const std::map<std::string, std::size_t> special = {{"app_version", 4},
                                                      {"cloud_apply_local", 4},
                                                      {"cloud_snapshot", 4},
                                                      {"session_status", 4},
                                                      {"show_offline", 4},
                                                      {"sign_out", 4},
                                                      {"cloud_today", 2},
                                                      {"cloud_toggle_task", 2},
                                                      {"focus_set", 2},
                                                      {"open_app", 1},
                                                      {"sign_in", 1},
                                                      {"plugin:deep-link|get_current", 1},
                                                      {"plugin:webview|webview_show", 1},
                                                      {"widget_mini", 1},
                                                      {"widget_open", 1},
                                                      {"widget_quick_add", 1},
                                                      {"widget_tray_title", 1},
                                                      {"plugin:window|hide", 1},
                                                      {"plugin:window|minimize", 1},
                                                      {"plugin:window|set_size", 1},
                                                      {"plugin:window|start_dragging", 1}};
  std::size_t shared = 0, notification = 0;
  // Events get ten grants (five, each listed twice), listed keys their own count, and every other
  // key the five common grants.
  for (const auto& [key, grants] : table) {
    if (events.contains(key)) {
      EXPECT_EQ(grants.size(), 10u) << key;
    } else if (auto it = special.find(key); it != special.end()) {
      EXPECT_EQ(grants.size(), it->second) << key;
    } else {
      EXPECT_EQ(grants.size(), 5u) << key;
      ++shared;
      if (key.starts_with("plugin:notification|")) ++notification;
    }
  }
  EXPECT_EQ(shared, 104u);
  EXPECT_EQ(notification, 16u);

  // main-local L; main-remote L, W, A; widget-windows L.
  const auto& g = table.at("plugin:path|join");
  // Joins a grant's window patterns, each followed by a space, so one string shows them all.
  auto windows = [](const CommandGrant& grant) {
    std::string s;
    for (const auto& w : grant.windows) s += w.text() + " ";
    return s;
  };
  ASSERT_EQ(g.size(), 5u);
  // Grants 0 and 1 are local-only and grant 4 covers both widget windows; grants 2 and 3 match the
  // web origin and any host below the apps domain.
  EXPECT_FALSE(g[0].remote);
  EXPECT_FALSE(g[1].remote);
  ASSERT_TRUE(g[2].remote && g[3].remote);
  EXPECT_EQ(g[2].remote->text(), web() + "/*");
  EXPECT_EQ(g[3].remote->text(), "https://*." + apps_host() + "/*");
  EXPECT_FALSE(g[4].remote);
  EXPECT_EQ(windows(g[0]), "main ");
  EXPECT_EQ(windows(g[3]), "main ");
  EXPECT_EQ(windows(g[4]), "glance mini ");
  // No grant in the table narrows by webview label or carries a scope.
  for (const auto& [key, grants] : table)
    for (const auto& grant : grants) {
      EXPECT_TRUE(grant.webviews.empty()) << key;
      EXPECT_FALSE(grant.scope_id) << key;
    }
}

TEST(context_grants, ManifestsMatchTheirDeclarations) {
  const ManifestMap& m = authority().manifests();
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : m) keys.push_back(key);
  // __app-acl__ sorts first because the underscore's byte comes before every lowercase letter.
  const std::vector<std::string> expected_keys = {
      "__app-acl__",  "autostart",   "core",      "core:app",        "core:event",
      "core:image",   "core:menu",   "core:path", "core:resources",  "core:tray",
      "core:webview", "core:window", "deep-link", "global-shortcut", "notification",
      "updater",      "window-state"};
  EXPECT_EQ(keys, expected_keys);

  const auto& app = m.at("__app-acl__");
  // The app manifest has 15 allow- definitions with one command each and no default set.
  EXPECT_EQ(app.permissions.size(), 15u);
  EXPECT_FALSE(app.default_set);
  for (const auto& [id, def] : app.permissions) {
    EXPECT_TRUE(id.starts_with("allow-")) << id;
    ASSERT_EQ(def.allow.size(), 1u);
    // Each identifier is derived from its single command, as allow-widget-quick-add from
    // widget_quick_add below.
    EXPECT_EQ(permission_identifier("allow", def.allow[0]), id);
  }
  EXPECT_EQ(app.permissions.at("allow-widget-quick-add").allow,
            std::vector<std::string>{"widget_quick_add"});

  // Per manifest: the number of commands, each having an allow- and a deny- definition, then the
  // members of its default set; core holds no commands but nine members.
  const std::map<std::string, std::pair<std::size_t, std::size_t>> counts = {
      {"autostart", {3, 3}},       {"core", {0, 9}},           {"core:app", {15, 8}},
      {"core:event", {4, 4}},      {"core:image", {5, 5}},     {"core:menu", {22, 22}},
      {"core:path", {8, 8}},       {"core:resources", {1, 1}}, {"core:tray", {12, 12}},
      {"core:webview", {18, 4}},   {"core:window", {78, 28}},  {"deep-link", {4, 1}},
      {"global-shortcut", {5, 0}}, {"notification", {16, 16}}, {"updater", {4, 4}},
      {"window-state", {3, 3}}};
  std::size_t definitions = app.permissions.size();
  for (const auto& [key, want] : counts) {
    const auto& manifest = m.at(key);
    definitions += manifest.permissions.size();
    EXPECT_EQ(manifest.permissions.size(), 2 * want.first) << key;
    // Every default set is named default with an empty description, and no further sets or scope
    // schema sit beside it.
    ASSERT_TRUE(manifest.default_set) << key;
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_EQ(manifest.default_set->members.size(), want.second) << key;
    EXPECT_TRUE(manifest.sets.empty()) << key;
    EXPECT_FALSE(manifest.scope_schema) << key;
    // Every command has its allow- and its deny- definition.
    for (const auto& [id, def] : manifest.permissions) {
      if (id.starts_with("allow-")) {
        ASSERT_EQ(def.allow.size(), 1u) << id;
        EXPECT_TRUE(def.deny.empty());
        // A command's deny- definition must exist under the identifier built from the same
        // command.
        EXPECT_TRUE(manifest.permissions.contains(permission_identifier("deny", def.allow[0])))
            << key << " " << id;
      } else {
        EXPECT_TRUE(id.starts_with("deny-")) << id;
        ASSERT_EQ(def.deny.size(), 1u) << id;
        EXPECT_TRUE(def.allow.empty());
      }
    }
  }
  // 15 app definitions + 2 × 198 commands across the sixteen manifests = 411.
  EXPECT_EQ(definitions, 411u);
  // allow-new occurs in three manifests at once, each keyed within its own manifest.
  for (const char* key : {"core:image", "core:menu", "core:tray"})
    EXPECT_TRUE(m.at(key).permissions.contains("allow-new")) << key;

  // Expands a reference as seen from the app manifest and turns each allowed command into its full
  // key with the owning manifest's key, such as plugin:deep-link|get_current.
  auto commands = [&](std::string_view ref) {
    std::vector<std::string> out;
    auto defs = expand_reference(m, kAppManifestKey, ref);
    EXPECT_TRUE(defs) << defs.error();
    for (const auto& [key, def] : *defs)
      for (const auto& c : def->allow) out.push_back(command_key(key, c));
    return out;
  };
  auto core = commands("core:default");
  // 92 equals the default-set sizes of the nine core: manifests, 8 + 4 + 5 + 22 + 8 + 1 + 12 + 4 +
  // 28, with no key repeated.
  EXPECT_EQ(core.size(), 92u);
  EXPECT_EQ(std::set<std::string>(core.begin(), core.end()).size(), 92u);
  EXPECT_EQ(core.front().substr(0, 12), "plugin:path|");  // the stored order starts with paths
  EXPECT_EQ(commands("notification:default").size(), 16u);
  EXPECT_EQ(commands("deep-link:default"),
            std::vector<std::string>{"plugin:deep-link|get_current"});
  // global-shortcut's default set is empty, so it expands to no commands.
  EXPECT_TRUE(commands("global-shortcut:default").empty());
}

}  // namespace
}  // namespace lumra::context
