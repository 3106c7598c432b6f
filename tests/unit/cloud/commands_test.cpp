// The cloud commands where no server answers: no session, the 20-second rule, broken locks and an
// unreachable server. The exchanges with a server are in the integration tests.
#include "cloud/commands.h"

#include <gtest/gtest.h>

#include "unit/cloud/fixed_clock.h"
#include "unit/cloud/recording_desktop.h"
#include "unit/cloud/records.h"
#include "cloud/sync_protocol.h"
#include "state/app_state.h"
#include "config/build_config.h"

namespace lumra::cloud {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Starts signed out, with a fixed clock and id and a server that cannot be reached. The monotonic
// clock reads the mono member, so the tests set the age of the mirror through pulled rather than
// by waiting.
class CloudCommandsOffline : public ::testing::Test {
 protected:
  void SetUp() override {
    env.api_origin = "https://127.0.0.1:1";  // nothing listens: any request fails at once
    // 22:30 UTC at +10800 is 01:30 on 2025-03-08 locally, which is the day the empty plan below
    // must report.
    env.clock = [] { return testing::clock_at("2025-03-07T22:30:00.000Z", 10800); };
    // Captures this so each call returns the current mono, the instant that pulled measures ages
    // from.
    env.monotonic = [this] { return mono; };
    env.new_focus_id = [] { return std::string("00000000-0000-4000-8000-000000000001"); };
  }
  // Any stored session is enough to make the commands try the server.
  void sign_in() {
    *state.session.lock() =
        state::SessionRecord{"lmr_token", "2030-01-01", "acct-12345678", "L", "e"};
  }
  // A mirror that was pulled `ago` before the current monotonic instant.
  void pulled(std::chrono::steady_clock::duration ago, std::vector<json> tasks = {}) {
    // The guard is held only inside this function, so the commands called afterwards can take the
    // lock themselves.
    auto guard = state.cloud_cache.lock();
    guard->tasks = records(tasks);
    guard->last_pull = mono - ago;
  }

  state::AppState state;
  testing::RecordingDesktop desktop;
  CloudEnv env;
  // Starting 100 hours past the clock's zero leaves room to subtract ages up to five hours.
  std::chrono::steady_clock::time_point mono =
      std::chrono::steady_clock::time_point{} + std::chrono::hours(100);
};

// Each command refuses with the same sign-in text, and none of them raises a desktop notice.
TEST_F(CloudCommandsOffline, NoSessionTexts) {
  EXPECT_EQ(cloud_snapshot(state, desktop, env).error(), "ادخل حسابك أول");
  EXPECT_EQ(
      cloud_apply_local(state, desktop, json::object(), std::nullopt, std::nullopt, env).error(),
      "ادخل حسابك أول");
  EXPECT_EQ(cloud_toggle_task(state, desktop, "x", env).error(), "ادخل حسابك أول");
  EXPECT_EQ(refresh_cloud_cache(state, env).error(), "ادخل حسابك أول");
  EXPECT_TRUE(desktop.notices().empty());
}

TEST_F(CloudCommandsOffline, TodayWithoutSessionIsAnEmptyPlanOfTheLocalDay) {
  auto out = cloud_today(state, desktop, env);
  ASSERT_TRUE(out) << out.error();
  // left and total default to 1500000 ms, which is 25 minutes.
  EXPECT_EQ(
      *out,
      R"({"ready":false,"day":"2025-03-08","tasks":[],"meeting":null,)"
      R"("focus":{"running":false,"left":1500000,"total":1500000,"task":null,"finished":false}})");
}

TEST_F(CloudCommandsOffline, FocusSetWithoutSessionNeedsNoServer) {
  auto out = focus_set(state, desktop, true, 1200000, 1500000, std::string("مهمة"), env);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out,
            R"({"running":true,"left":1200000,"total":1500000,"task":"مهمة","finished":false})");
  EXPECT_TRUE(desktop.notices().empty());
  auto guard = state.cloud_cache.lock();
  ASSERT_EQ(guard->focus_sessions.size(), 1u);
  // started_at holds the UTC stamp from the fixed clock, not the local 01:30.
  EXPECT_EQ(guard->focus_sessions[0].value()["started_at"], "2025-03-07T22:30:00.000Z");
  EXPECT_EQ(guard->focus_session_id, "00000000-0000-4000-8000-000000000001");
}

TEST_F(CloudCommandsOffline, FocusSetWithUnreachableServerNotifiesAndStillAnswers) {
  sign_in();
  auto out = focus_set(state, desktop, false, 0, 1500000, std::nullopt, env);
  ASSERT_TRUE(out) << out.error();
  // With running false and left 0, finished comes out true.
  EXPECT_EQ(*out, R"({"running":false,"left":0,"total":1500000,"task":null,"finished":true})");
  ASSERT_EQ(desktop.notices().size(), 1u);
  EXPECT_EQ(desktop.notices()[0].title, "لومرا");
  EXPECT_EQ(desktop.notices()[0].body, "جلسة التركيز ما انحفظت على السحابة");
  EXPECT_TRUE(desktop.events().empty());
}

// The cutoff lies between 20999 ms, which is still served from the mirror, and 21 s, which pulls.
// Each pass resets last_pull, so the cases do not affect one another.
TEST_F(CloudCommandsOffline, TwentySecondRule) {
  sign_in();
  struct Case {
    std::chrono::steady_clock::duration age;
    bool pulls;
  };
  for (auto c : std::vector<Case>{{seconds(0), false},
                                  {milliseconds(20500), false},
                                  {milliseconds(20999), false},
                                  {seconds(21), true},
                                  {std::chrono::hours(1), true}}) {
    pulled(c.age);
    auto out = cloud_today(state, desktop, env);
    if (c.pulls) {
      // The pull was tried and failed: the held mirror is untouched.
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error(), "ما في اتصال بسحابة لومرا");
      // A failed pull must not advance last_pull; otherwise the stale mirror would look fresh.
      EXPECT_EQ(state.cloud_cache.lock()->last_pull, mono - c.age);
    } else {
      EXPECT_TRUE(out) << out.error();
    }
  }
}

// An id absent from the mirror fails before any request, and the known task keeps its value.
TEST_F(CloudCommandsOffline, ToggleUnknownTaskSendsNothing) {
  sign_in();
  pulled(seconds(1), {{{"id", "t-000001"}, {"completed", false}}});
  auto out = cloud_toggle_task(state, desktop, "t-000002", env);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "المهمة مو موجودة على السحابة");
  EXPECT_TRUE(desktop.notices().empty());
  EXPECT_EQ(state.cloud_cache.lock()->tasks[0].value()["completed"], false);
}

// The flip is made in the mirror before the push, and it stays there after the push fails.
TEST_F(CloudCommandsOffline, ToggleWithFailedPushNotifiesAndKeepsTheToggle) {
  sign_in();
  pulled(seconds(1), {{{"id", "t-000001"}, {"completed", false}, {"due_date", "2025-03-08"}}});
  auto out = cloud_toggle_task(state, desktop, "t-000001", env);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "ما في اتصال بسحابة لومرا");
  ASSERT_EQ(desktop.notices().size(), 1u);
  EXPECT_EQ(desktop.notices()[0].title, "لومرا");
  EXPECT_EQ(desktop.notices()[0].body, "ما انحفظت المهمة على السحابة");
  EXPECT_TRUE(desktop.events().empty());
  EXPECT_EQ(state.cloud_cache.lock()->tasks[0].value()["completed"], true);
}

TEST_F(CloudCommandsOffline, BrokenLockTexts) {
  sign_in();
  state.cloud_cache.mark_broken();
  EXPECT_EQ(focus_set(state, desktop, true, 1, 1, std::nullopt, env).error(),
            "تعذر قراءة البيانات");
  // With a broken lock the mirror counts as stale, so the commands that refresh pull first.
  EXPECT_EQ(cloud_today(state, desktop, env).error(), "ما في اتصال بسحابة لومرا");
  EXPECT_EQ(
      cloud_apply_local(state, desktop, std::nullopt, std::nullopt, std::nullopt, env).error(),
      "ما في اتصال بسحابة لومرا");
  // Without a session, today's plan needs no lock at all.
  *state.session.lock() = std::nullopt;
  EXPECT_TRUE(cloud_today(state, desktop, env));
}

TEST_F(CloudCommandsOffline, ApplyLocalAfterAPullOnlyPushes) {
  sign_in();
  pulled(std::chrono::hours(5));  // however old: no pull
  // Nothing to send: succeeds without a request although nothing listens.
  auto out = cloud_apply_local(state, desktop, json{{"tasks", json::array()}}, json(nullptr),
                               json::object(), env);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "null");
  // Something to send: the push is tried.
  out = cloud_apply_local(state, desktop, json{{"tasks", {{{"id", "n1"}}}}}, std::nullopt,
                          std::nullopt, env);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "ما في اتصال بسحابة لومرا");
  EXPECT_TRUE(desktop.notices().empty());  // the page shows its own notice
  EXPECT_EQ(state.cloud_cache.lock()->shown_task_ids, std::vector<std::string>{"desktop-n1"});
}

// 24 characters is the length of a YYYY-MM-DDTHH:MM:SS.mmmZ stamp.
TEST_F(CloudCommandsOffline, DefaultEnvUsesTheBuildOrigin) {
  CloudEnv defaults = default_cloud_env();
  EXPECT_EQ(defaults.api_origin, build::kApiOrigin);
  EXPECT_EQ(defaults.clock().now.size(), 24u);
}

}  // namespace
}  // namespace lumra::cloud
