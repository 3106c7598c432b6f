/*
 * Exercises the permission model end to end: manifests and capabilities are read from JSON,
 * permission references are expanded through sets, resolve turns a list of capabilities into
 * allowed and denied tables of grants keyed by command, and PermissionAuthority::build compiles a
 * resolution into an object whose refuse method judges a call. The manifests and capability
 * helpers parse documents and turn any parse error into a test failure that shows the error text.
 * Every test starts from its own copy of fixture, so no state passes between tests.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "context/authority.h"
#include "context/permissions.h"

namespace lumra::context {
namespace {

using nlohmann::json;

// Collects parsed manifests under their keys; a document that fails to parse is reported through
// EXPECT_TRUE and left out of the map.
ManifestMap manifests(const std::vector<json>& docs) {
  ManifestMap out;
  for (const auto& doc : docs) {
    auto m = manifest_from_json(doc);
    EXPECT_TRUE(m) << m.error();
    if (m) out.emplace(std::move(m->first), std::move(m->second));
  }
  return out;
}

// vars fills placeholders in remote URL patterns, as in the first test where "{host}" becomes the
// given host name; an unknown placeholder or an unclosed brace makes parsing fail, as the error
// cases show.
Capability capability(const json& doc, const std::map<std::string, std::string>& vars = {}) {
  auto c = capability_from_json(doc, vars);
  EXPECT_TRUE(c) << c.error();
  return *c;
}

// A small world: a module with a default set, an umbrella manifest whose set names that
// module's set and a further set of its own, and the app manifest.
ManifestMap fixture() {
  // core:win declares three commands and no permissions of its own, yet the first test finds six,
  // so an allow and a deny permission are made for each command. core's default names a set of
  // another manifest by its full reference and a set of its own by bare name.
  return manifests({
      json{{"key", "core:win"},
           {"commands", {"show", "hide", "close"}},
           {"default", {{"description", ""}, {"permissions", {"allow-show", "allow-hide"}}}}},
      json{{"key", "core"},
           {"commands", json::array()},
           {"default", {{"permissions", {"core:win:default", "extra"}}}},
           {"sets",
            {{"extra", {{"permissions", {"core:win:allow-close", "core:win:allow-show"}}}}}}},
      json{{"key", "__app-acl__"},
           {"permissions",
            {{{"identifier", "allow-do-it"}, {"allow", {"do_it"}}},
             {{"identifier", "deny-do-it"}, {"deny", {"do_it"}}}}}},
  });
}

// Expected walk: core:default names core:win:default, giving allow-show then allow-hide, then
// core's own extra set, giving allow-close then allow-show again. The order follows the walk depth
// first, and the second allow-show is not dropped.
TEST(context_resolution, SetsExpandRecursivelyAndRepeatsAreKept) {
  ManifestMap m = fixture();
  // Three commands times the allow and deny forms gives six.
  ASSERT_EQ(m.at("core:win").permissions.size(), 6u);
  EXPECT_EQ(m.at("core:win").permissions.at("deny-close").deny, std::vector<std::string>{"close"});

  // kAppManifestKey is the manifest the reference is read from. Each result pairs the key of the
  // manifest that defines a permission with a pointer to its definition, so the key printed below
  // is core:win for every entry.
  auto defs = expand_reference(m, kAppManifestKey, "core:default");
  ASSERT_TRUE(defs) << defs.error();
  std::vector<std::string> got;
  for (const auto& [key, def] : *defs) got.push_back(key + ":" + def->identifier);
  EXPECT_EQ(got, (std::vector<std::string>{"core:win:allow-show", "core:win:allow-hide",
                                           "core:win:allow-close", "core:win:allow-show"}));

  // Capabilities are taken in identifier order whatever order they come in.
  auto res = resolve(m, {capability({{"identifier", "b-second"},
                                     {"windows", {"w2"}},
                                     {"local", true},
                                     {"permissions", {"core:win:allow-hide", "allow-do-it"}}}),
                         capability({{"identifier", "a-first"},
                                     {"windows", {"w1"}},
                                     {"webviews", {"v1"}},
                                     {"local", true},
                                     {"remote", {"https://{host}/*"}},
                                     {"permissions", {"core:default"}}},
                                    {{"host", "h.example"}})});
  ASSERT_TRUE(res) << res.error();
  EXPECT_TRUE(res->denied.empty());
  // Four commands: show, hide and close from core:win, and do_it from the app manifest.
  ASSERT_EQ(res->allowed.size(), 4u);
  // "show" is reached twice through the set: two grants per origin.
  const auto& show = res->allowed.at("plugin:win|show");
  // a-first reaches show twice, and each reach gives one grant for local content and one for each
  // remote pattern: 2 × (1 + 1) = 4, ordered local, remote, local, remote. b-second does not reach
  // show.
  ASSERT_EQ(show.size(), 4u);
  EXPECT_FALSE(show[0].remote_url);
  // The stored pattern is the one after the capability's variables were substituted.
  EXPECT_EQ(show[1].remote_url, "https://h.example/*");
  EXPECT_EQ(show[2], show[0]);
  EXPECT_EQ(show[0].windows, std::vector<std::string>{"w1"});
  EXPECT_EQ(show[0].webviews, std::vector<std::string>{"v1"});
  // The first capability's grants come before the second's.
  const auto& hide = res->allowed.at("plugin:win|hide");
  // a-first's allow-hide gives a local and a remote grant, b-second's gives only a local one, and
  // that last grant carries b-second's window list.
  ASSERT_EQ(hide.size(), 3u);
  EXPECT_EQ(hide[2].windows, std::vector<std::string>{"w2"});
  // do_it is granted only by b-second, which has no remote patterns; close comes from the extra
  // set, once for each of a-first's two origins.
  EXPECT_EQ(res->allowed.at("do_it").size(), 1u);
  EXPECT_EQ(res->allowed.at("plugin:win|close").size(), 2u);
}

// One capability both allows and denies do_it; resolve records the deny apart from the allow, and
// the authority refuses the call even though an allow exists.
TEST(context_resolution, DeniedCommandsGoToTheDeniedTableAndAreRefused) {
  ManifestMap m = fixture();
  auto res = resolve(m, {capability({{"identifier", "c"},
                                     {"windows", {"main"}},
                                     {"local", true},
                                     {"permissions", {"allow-do-it", "deny-do-it"}}})});
  ASSERT_TRUE(res) << res.error();
  ASSERT_EQ(res->denied.size(), 1u);
  // The third argument turns on checking of app commands, as the next test shows; it must be on
  // here for do_it to be judged at all.
  auto authority = PermissionAuthority::build(m, *res, true);
  ASSERT_TRUE(authority) << authority.error();
  wv::CallContext call{"do_it", json::object(), "main", "main", {true, ""}};
  // refuse returns the reason as text when it refuses, and a value that tests false when the call
  // may go through.
  EXPECT_EQ(authority->refuse(call), "Command do_it not allowed by ACL");
}

// With no capabilities nothing is allowed. With the flag on, the app command do_it is refused;
// with it off, commands without the plugin prefix pass unchecked, while plugin commands are still
// refused.
TEST(context_resolution, AppCommandsPassUncheckedOnlyWhenTheFlagIsOff) {
  ManifestMap m = fixture();
  auto res = resolve(m, {});
  ASSERT_TRUE(res);
  auto checked = PermissionAuthority::build(m, *res, true);
  auto unchecked = PermissionAuthority::build(m, *res, false);
  ASSERT_TRUE(checked && unchecked);
  wv::CallContext app{"do_it", json::object(), "main", "main", {true, ""}};
  wv::CallContext plugin{"plugin:win|show", json::object(), "main", "main", {true, ""}};
  EXPECT_TRUE(checked->refuse(app));
  EXPECT_FALSE(unchecked->refuse(app));
  EXPECT_TRUE(unchecked->refuse(plugin));
}

TEST(context_resolution, BadDeclarationsAreErrors) {
  ManifestMap m = fixture();
  struct Case {
    const char* what;
    std::vector<std::string> permissions;
  };
  // Each case is a single reference that cannot be resolved: a manifest that does not exist, a
  // permission missing from a known manifest, an undefined bare name looked up in the app
  // manifest, and a default set on a manifest that declares none.
  const Case cases[] = {
      {"unknown manifest", {"core:nothing:default"}},
      {"unknown permission", {"core:win:allow-fly"}},
      {"app permission not defined", {"allow-nothing"}},
      {"no default set", {"__app-acl__:default"}},
  };
  for (const auto& c : cases) {
    // The capability names no windows or origins, so the failure can only come from its
    // references.
    auto res = resolve(m, {capability({{"identifier", "c"}, {"permissions", c.permissions}})});
    EXPECT_FALSE(res) << c.what;
  }

  // a's default names b's and b's names a's; expansion has to detect the loop and fail rather than
  // recurse without end.
  ManifestMap cyclic =
      manifests({json{{"key", "a"}, {"default", {{"permissions", {"b:default"}}}}},
                 json{{"key", "b"}, {"default", {{"permissions", {"a:default"}}}}}});
  EXPECT_FALSE(expand_reference(cyclic, kAppManifestKey, "a:default"));

  // A manifest needs a key, and its commands must be unique strings.
  EXPECT_FALSE(manifest_from_json(json{{"commands", {"x"}}}));
  EXPECT_FALSE(manifest_from_json(json{{"key", "k"}, {"commands", {"x", "x"}}}));
  EXPECT_FALSE(manifest_from_json(json{{"key", "k"}, {"commands", {1}}}));
  EXPECT_FALSE(
      capability_from_json(json{{"identifier", "c"}, {"remote", {"https://{nope}/*"}}}, {}));
  EXPECT_FALSE(
      capability_from_json(json{{"identifier", "c"}, {"remote", {"https://{open/*"}}}, {}));
  // local must be a boolean; a string is not read as one.
  EXPECT_FALSE(capability_from_json(json{{"identifier", "c"}, {"local", "yes"}}, {}));

  // A pattern that does not compile stops the construction of the authority.
  Resolution bad;
  // The fields are, in order, the remote URL pattern, windows, webviews and a last optional one
  // left empty; here the remote pattern with its ":id" segment is what makes build fail, rather
  // than the grant being dropped.
  bad.allowed["x"].push_back(GrantSpec{"https://a.example/:id", {"main"}, {}, std::nullopt});
  EXPECT_FALSE(PermissionAuthority::build(m, bad, true));
  Resolution bad_glob;
  // An unclosed bracket in a window glob fails the same way.
  bad_glob.allowed["x"].push_back(GrantSpec{std::nullopt, {"[main"}, {}, std::nullopt});
  EXPECT_FALSE(PermissionAuthority::build(m, bad_glob, true));
}

// command_key leaves app commands bare and writes others as plugin:<name>|<command>, dropping a
// leading "core:" from the manifest key and keeping other keys whole. permission_identifier joins
// the action and the command with a hyphen and turns underscores into hyphens.
TEST(context_resolution, CommandKeys) {
  EXPECT_EQ(command_key("__app-acl__", "sign_in"), "sign_in");
  EXPECT_EQ(command_key("core:window", "hide"), "plugin:window|hide");
  EXPECT_EQ(command_key("deep-link", "get_current"), "plugin:deep-link|get_current");
  EXPECT_EQ(command_key("notification", "notify"), "plugin:notification|notify");
  EXPECT_EQ(permission_identifier("allow", "widget_quick_add"), "allow-widget-quick-add");
  EXPECT_EQ(permission_identifier("deny", "emit_to"), "deny-emit-to");
}

}  // namespace
}  // namespace lumra::context
