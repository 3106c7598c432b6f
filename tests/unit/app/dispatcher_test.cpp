// The dispatcher's command table and argument rules.
#include "app/dispatcher.h"

#include <gtest/gtest.h>

namespace {

using lumra::app::find_command;
using lumra::app::Runs;
using lumra::app::take_args;
using nlohmann::json;

// Seven commands must run on the main thread and eight must not, fifteen in all. The names that
// must be refused differ from real ones only by letter case, a trailing space, a missing suffix
// ("focus"), an extra letter ("cloud_todays"), or a plugin-style form. The last check passes a
// view of 8 bytes ending in a NUL, so the lookup has to compare the whole view and not stop at the
// NUL.
TEST(Dispatcher, KnowsExactlyTheFifteenNames) {
  const char* sync[] = {"app_version", "session_status",   "show_offline",     "widget_open",
                        "widget_mini", "widget_quick_add", "widget_tray_title"};
  const char* async[] = {"open_app",          "sign_in",     "sign_out",          "cloud_snapshot",
                         "cloud_apply_local", "cloud_today", "cloud_toggle_task", "focus_set"};
  for (auto n : sync) {
    ASSERT_NE(find_command(n), nullptr) << n;
    EXPECT_EQ(find_command(n)->runs, Runs::Main) << n;
  }
  for (auto n : async) {
    ASSERT_NE(find_command(n), nullptr) << n;
    EXPECT_NE(find_command(n)->runs, Runs::Main) << n;
  }
  for (auto n :
       {"App_version", "SIGN_IN", "sign_in ", "", "focus", "plugin:event|listen", "cloud_todays"})
    EXPECT_EQ(find_command(n), nullptr) << n;
  EXPECT_EQ(find_command(std::string_view("sign_in\0", 8)), nullptr);
}

// One argument check: a command name, its arguments as JSON text, whether they must be accepted,
// and for some refusals the key the error must name (null when the error text is not checked).
struct ArgCase {
  const char* command;
  const char* args;  // JSON text
  bool accepted;
  const char* key_in_error;  // when refused
};

class ArgRules : public ::testing::TestWithParam<ArgCase> {};

// A refusal's message must name the bad key in backticks, as `url`, and must also contain the
// command's name.
TEST_P(ArgRules, AcceptOrRefuse) {
  const ArgCase& c = GetParam();
  auto command = find_command(c.command);
  ASSERT_NE(command, nullptr);
  auto out = take_args(*command, json::parse(c.args));
  EXPECT_EQ(out.has_value(), c.accepted) << c.command << " " << c.args;
  if (!out && c.key_in_error) {
    EXPECT_NE(out.error().find(std::string("`") + c.key_in_error + "`"), std::string::npos)
        << out.error();
    EXPECT_NE(out.error().find(c.command), std::string::npos) << out.error();
  }
}

// Extra keys are ignored ("extra" on app_version). A required string counts null as missing (url).
// An optional key takes null or absence (show, title, task), and an empty title is still accepted.
// cloud_apply_local takes any JSON in its keys. The integer rule takes the whole signed 64-bit
// range, -9223372036854775808 to 9223372036854775807, and refuses one past the top as well as
// every number written with a fraction or an exponent, even 1.0 and 1e3.
INSTANTIATE_TEST_SUITE_P(
    AllCommands, ArgRules,
    ::testing::Values(
        ArgCase{"app_version", "{}", true, nullptr},
        ArgCase{"app_version", R"({"extra":1})", true, nullptr},
        ArgCase{"widget_open", R"({"url":"lumra://today"})", true, nullptr},
        ArgCase{"widget_open", "{}", false, "url"},
        ArgCase{"widget_open", R"({"url":null})", false, "url"},
        ArgCase{"widget_open", R"({"url":5})", false, "url"},
        ArgCase{"widget_mini", "{}", true, nullptr},
        ArgCase{"widget_mini", R"({"show":null})", true, nullptr},
        ArgCase{"widget_mini", R"({"show":true})", true, nullptr},
        ArgCase{"widget_mini", R"({"show":"yes"})", false, "show"},
        ArgCase{"widget_tray_title", R"({"title":null})", true, nullptr},
        ArgCase{"widget_tray_title", R"({"title":""})", true, nullptr},
        ArgCase{"widget_tray_title", R"({"title":12})", false, "title"},
        ArgCase{"sign_in", R"({"provider":"google"})", true, nullptr},
        ArgCase{"sign_in", "{}", false, "provider"},
        ArgCase{"cloud_apply_local", "{}", true, nullptr},
        ArgCase{"cloud_apply_local", R"({"tasks":[1,{"a":null}],"meetings":"x","settings":false})",
                true, nullptr},
        ArgCase{"cloud_toggle_task", R"({"id":"t1"})", true, nullptr},
        ArgCase{"cloud_toggle_task", R"({"id":1})", false, "id"},
        ArgCase{"focus_set", R"({"running":true,"left":1500000,"total":1500000})", true, nullptr},
        ArgCase{"focus_set", R"({"running":true,"left":-5,"total":0,"task":null})", true, nullptr},
        ArgCase{"focus_set", R"({"running":true,"left":9223372036854775807,"total":1})", true,
                nullptr},
        ArgCase{"focus_set", R"({"running":true,"left":-9223372036854775808,"total":1})", true,
                nullptr},
        ArgCase{"focus_set", R"({"running":true,"left":1.5,"total":1})", false, "left"},
        ArgCase{"focus_set", R"({"running":true,"left":1e3,"total":1})", false, "left"},
        ArgCase{"focus_set", R"({"running":true,"left":1.0,"total":1})", false, "left"},
        ArgCase{"focus_set", R"({"running":true,"left":9223372036854775808,"total":1})", false,
                "left"},
        ArgCase{"focus_set", R"({"running":true,"left":1,"total":"1"})", false, "total"},
        ArgCase{"focus_set", R"({"running":1,"left":1,"total":1})", false, "running"},
        ArgCase{"focus_set", R"({"left":1,"total":1})", false, "running"},
        ArgCase{"focus_set", R"({"running":false,"left":1,"total":1,"task":7})", false, "task"}));

// take_args gives one optional value per key, in the command's order. A null or absent key gives
// an empty slot, while a present value such as [] is kept. In the second call the slots are tasks
// (null), meetings ([]) and the third key, which is absent from the object.
TEST(Dispatcher, OptionalNullAndAbsentBothGiveNothing) {
  auto out = take_args(*find_command("widget_mini"), json::parse(R"({"show":null})"));
  ASSERT_TRUE(out);
  EXPECT_FALSE((*out)[0].has_value());
  auto any =
      take_args(*find_command("cloud_apply_local"), json::parse(R"({"tasks":null,"meetings":[]})"));
  ASSERT_TRUE(any);
  EXPECT_FALSE((*any)[0].has_value());
  EXPECT_EQ(*(*any)[1], json::array());
  EXPECT_FALSE((*any)[2].has_value());
}

// Both running and left are wrong here, and only running, which comes first in focus_set's order,
// is named.
TEST(Dispatcher, RulesRunInTheOrderOfTheKeys) {
  // Two bad keys: the first in the command's order is named.
  auto out =
      take_args(*find_command("focus_set"), json::parse(R"({"running":"x","left":"y","total":1})"));
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().find("`running`"), std::string::npos);
}

}  // namespace
