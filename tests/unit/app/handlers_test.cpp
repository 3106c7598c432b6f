// The deep-link routing table, the argument helpers and the quick-add hot key value.
#include "app/handlers.h"

#include <gtest/gtest.h>

namespace {

using lumra::app::LinkRoute;
using lumra::app::route_link;

struct RouteCase {
  const char* link;
  LinkRoute route;
};

class Routing : public ::testing::TestWithParam<RouteCase> {};

// Each link must get exactly the route listed for it.
TEST_P(Routing, ByTheTableInOrder) {
  EXPECT_EQ(route_link(GetParam().link).route, GetParam().route) << GetParam().link;
}

INSTANTIATE_TEST_SUITE_P(
    Links, Routing,
    ::testing::Values(
        RouteCase{"lumra://auth/callback?code=abc123def456", LinkRoute::SignInCode},
        RouteCase{"lumra://auth/callback", LinkRoute::Open},  // no code: any other link
        RouteCase{"lumra://mini", LinkRoute::Mini}, RouteCase{"lumra://mini///", LinkRoute::Mini},
        RouteCase{"lumra://MINI", LinkRoute::Open}, RouteCase{"lumra://glance/", LinkRoute::Glance},
        RouteCase{"lumra://glance/x", LinkRoute::Open}, RouteCase{"lumra://today", LinkRoute::Open},
        RouteCase{"lumra://", LinkRoute::Open}, RouteCase{"LUMRA://today", LinkRoute::Ignore},
        RouteCase{"https://example.com/", LinkRoute::Ignore}, RouteCase{"", LinkRoute::Ignore},
        RouteCase{"lumra:/today", LinkRoute::Ignore}));

// The code is what follows "code=" in the callback link.
TEST(Routing, CarriesTheSignInCode) {
  auto r = route_link("lumra://auth/callback?code=abc123def456");
  EXPECT_EQ(r.code, "abc123def456");
}

TEST(Arguments, DeepLinkArgsKeepOrderAndTestEveryEntry) {
  std::vector<std::string> args = {"lumra://x", "--hidden", "lumra://mini", "LUMRA://y",
                                   "lumra:/z"};
  auto links = lumra::app::deep_link_args(args);
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0], "lumra://x");
  EXPECT_EQ(links[1], "lumra://mini");
}

// Any entry equal to "--hidden" counts, even the first. A different case, a value after "=", or an
// extra byte after the flag all fail.
TEST(Arguments, HiddenFlagIsExact) {
  using lumra::app::has_hidden_flag;
  EXPECT_TRUE(has_hidden_flag({"/usr/bin/lumra", "--hidden"}));
  EXPECT_TRUE(has_hidden_flag({"--hidden"}));
  EXPECT_FALSE(has_hidden_flag({"/usr/bin/lumra", "--HIDDEN"}));
  EXPECT_FALSE(has_hidden_flag({"/usr/bin/lumra", "--hidden=1"}));
  EXPECT_FALSE(has_hidden_flag({"/usr/bin/lumra", std::string("--hidden\xff", 9)}));
}

// The hot key's value is what the handler knows it by: Control and Shift with Space, and the
// id built from them.
TEST(QuickAddHotKey, ValueAndId) {
  using namespace lumra::app;
  // The id is the modifiers shifted up 16 bits with the key in the low bits: 0x0208 << 16 | 62
  // (0x3E) gives 0x0208003E.
  EXPECT_EQ(kQuickAddModifiers, 0x0208u);
  EXPECT_EQ(kQuickAddKey, 62);
  EXPECT_EQ(kQuickAddHotKeyId, 0x0208003Eu);
  EXPECT_EQ(kQuickAddHotKey.modifiers, unsigned{wv::kShortcutControl | wv::kShortcutShift});
}

}  // namespace
