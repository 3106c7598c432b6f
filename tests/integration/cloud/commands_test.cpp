// The five cloud commands against the stand-in planner, with a recording desktop.
#include "cloud/commands.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "integration/cloud/sync_fixture.h"
#include "unit/cloud/fixed_clock.h"
#include "unit/cloud/recording_desktop.h"
#include "cloud/sync_protocol.h"
#include "state/app_state.h"

namespace lumra::cloud {

using state::CloudCache;

namespace {

using nlohmann::json;
using testing::kAccount;
using testing::kToken;

// 22:30 UTC at three hours east: the local day is 2025-03-08, 01:30.
constexpr char kDay[] = "2025-03-08";

// Builds one task as the server holds it, due on kDay at 09:00 for 30 minutes, with notes that
// begin with the "lumra-desktop:" prefix followed by a JSON blob. Each key in extra overwrites the
// matching default instead of adding a second key, so {"due_date", "2025-03-07"} moves the task
// off the local day.
json server_task(const char* id, const char* title, json extra = json::object()) {
  json t = {{"id", id},
            {"title", title},
            {"completed", false},
            {"due_date", kDay},
            {"due_time", "09:00"},
            {"duration_min", 30},
            {"priority", 0},
            {"notes", R"(lumra-desktop:{"cal":"","person":null,"project":"","subs":[]})"}};
  for (auto& [k, v] : extra.items()) t[k] = v;
  return t;
}

// Each test starts with a signed-in session and an environment pointed at the test server. The
// wall clock is fixed, and tests move the monotonic clock by assigning to mono.
class CloudCommands : public testing::StandInTest {
 protected:
  // The session is installed before any command runs, with kToken and an expiry in 2030, so every
  // command is authorised. Only the API origin and the two clocks are replaced in the default
  // environment.
  void SetUp() override {
    StandInTest::SetUp();
    *state.session.lock() =
        state::SessionRecord{kToken, "2030-01-01T00:00:00Z", kAccount, "L", "l@example.com"};
    env = default_cloud_env();
    env.api_origin = server().api_origin();
    // The offset 10800 is three hours in seconds. The UTC instant "2025-03-07T22:30:00.000Z" is
    // the value that later shows up in deleted_at and completed_at.
    env.clock = [] { return testing::clock_at("2025-03-07T22:30:00.000Z", 10800); };
    // Reads the atomic rather than a plain member because FocusSetDuringAPullKeepsItsFocusFields
    // calls a command from a second thread while the main thread runs focus_set.
    env.monotonic = [this] { return mono.load(); };
  }

  // A failed result is recorded as a non-fatal failure and turned into a null json, so the checks
  // that follow fail instead of parsing an error text.
  json parse(const CommandResult& out) {
    EXPECT_TRUE(out) << out.error();
    return out ? json::parse(*out) : json();
  }

  state::AppState state;
  testing::RecordingDesktop desktop;
  CloudEnv env;
  std::atomic<std::chrono::steady_clock::time_point> mono{std::chrono::steady_clock::time_point{} +
                                                          std::chrono::hours(100)};
};

TEST_F(CloudCommands, SnapshotThenLocalChangesRoundTrip) {
  seed({{"tasks",
         {server_task("task-0001", "أ", {{"workspace_id", "w1"}}), server_task("task-0002", "ب"),
          server_task("task-0003", "ج"),
          server_task("task-0004", "another day", {{"due_date", "2025-03-07"}})}},
        {"meetings",
         {{{"id", "meet-0001"},
           {"title", "مراجعة"},
           {"starts_at", "2025-03-08T09:00:00+03:00"},
           {"ends_at", "2025-03-08T10:00:00+03:00"},
           {"calendar_source", "google"},
           {"notes", R"(lumra-desktop:{"who":""})"}}}},
        {"profile", {{"theme", "dark"}}}});

  // The snapshot lists 3 tasks, not 4, because task-0004 is due 2025-03-07 and only tasks on the
  // local day are shown. The meeting's +03:00 start comes back as the local "09:00".
  json snapshot = parse(cloud_snapshot(state, desktop, env));
  ASSERT_EQ(snapshot["tasksState"]["tasks"].size(), 3u);
  EXPECT_EQ(snapshot["tasksState"]["day"], kDay);
  EXPECT_EQ(snapshot["meetState"]["meetings"][0]["start"], "09:00");
  EXPECT_EQ(snapshot["settingsPatch"], json({{"theme", "dark"}}));

  // The web client changes one title, drops one task, adds one, keeps a meeting and switches theme.
  json tasks = snapshot["tasksState"];
  // These indices match the snapshot's order. Index 0 is task-0001, whose title is checked below,
  // and erasing index 1 drops task-0002, which later carries deleted_at.
  tasks["tasks"][0]["title"] = "أ معدلة";
  tasks["tasks"].erase(1);
  // A task created on the web client is stored under the id "desktop-n1" with source "desktop".
  tasks["tasks"].push_back({{"id", "n1"}, {"title", "جديدة"}, {"date", kDay}});
  auto out = cloud_apply_local(state, desktop, tasks, snapshot["meetState"],
                               json{{"theme", "light"}}, env);
  ASSERT_TRUE(out) << out.error();
  // On success apply_local answers with the JSON text null rather than a payload.
  EXPECT_EQ(*out, "null");
  EXPECT_EQ(methods(),
            (std::vector<std::string>{"GET", "POST"}));  // the snapshot's pull was enough

  json stored = store();
  std::map<std::string, json> by_id;
  for (const auto& t : stored["tasks"]) by_id[t["id"]] = t;
  EXPECT_EQ(by_id["task-0001"]["title"], "أ معدلة");
  // workspace_id never appears in the snapshot, yet it survives the title edit. The stored record
  // keeps server-only fields that the web client never saw.
  EXPECT_EQ(by_id["task-0001"]["workspace_id"], "w1");
  // A dropped task is not erased on the server. It becomes a tombstone whose deleted_at is the
  // fixed wall-clock instant.
  EXPECT_EQ(by_id["task-0002"]["deleted_at"], "2025-03-07T22:30:00.000Z");
  EXPECT_FALSE(by_id["task-0003"].contains("client_updated_at"))
      << requests()[1]["body"];  // unchanged: not sent
  EXPECT_EQ(by_id["desktop-n1"]["source"], "desktop");
  EXPECT_EQ(stored["profile"]["theme"], "light");
  EXPECT_EQ(stored["profile"]["id"], kAccount);
  json sent = json::parse(requests()[1]["body"].get<std::string>());
  // The changed task is sent with the version the mirror held, which is 1 for a freshly seeded
  // record.
  EXPECT_EQ(sent["changes"]["tasks"][0]["base_version"], 1);
  // Meetings came back unchanged, so the change set carries no meetings key at all.
  EXPECT_FALSE(sent["changes"].contains("meetings"));
  EXPECT_TRUE(desktop.notices().empty());
  EXPECT_TRUE(desktop.events().empty());

  // The next snapshot shows what the server holds now.
  snapshot = parse(cloud_snapshot(state, desktop, env));
  std::vector<std::string> shown;
  for (const auto& t : snapshot["tasksState"]["tasks"]) shown.push_back(t["id"]);
  EXPECT_EQ(shown, (std::vector<std::string>{"task-0003", "task-0001", "desktop-n1"}));
  EXPECT_EQ(snapshot["settingsPatch"]["theme"], "light");
  // The cache remembers the ids in the exact order this snapshot showed them.
  EXPECT_EQ(state.cloud_cache.lock()->shown_task_ids, shown);
}

// The keys keep the order tasksState, meetState, settingsPatch rather than alphabetical order.
// With no stored profile, settingsPatch is null, and an empty day still carries its date.
TEST_F(CloudCommands, SnapshotResultKeepsItsFieldOrder) {
  auto out = cloud_snapshot(state, desktop, env);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(
      *out,
      R"({"tasksState":{"day":"2025-03-08","tasks":[]},"meetState":{"day":"2025-03-08","meetings":[]},)"
      R"("settingsPatch":null})");
}

// mono is not advanced between the two calls, yet each snapshot still sends a GET.
TEST_F(CloudCommands, SnapshotAlwaysPulls) {
  ASSERT_TRUE(cloud_snapshot(state, desktop, env));
  ASSERT_TRUE(cloud_snapshot(state, desktop, env));
  EXPECT_EQ(methods(), (std::vector<std::string>{"GET", "GET"}));
}

// The first apply_local after sign-in finds an empty mirror and pulls once before pushing. Passing
// std::nullopt leaves meetings and settings out of the call.
TEST_F(CloudCommands, ApplyLocalPullsOnceAfterSignIn) {
  json tasks = {{"tasks", {{{"id", "n1"}, {"title", "x"}}}}};
  ASSERT_TRUE(cloud_apply_local(state, desktop, tasks, std::nullopt, std::nullopt, env));
  tasks["tasks"][0]["title"] = "y";
  mono = mono.load() + std::chrono::hours(1);  // however old the mirror: no second pull
  ASSERT_TRUE(cloud_apply_local(state, desktop, tasks, std::nullopt, std::nullopt, env));
  EXPECT_EQ(methods(), (std::vector<std::string>{"GET", "POST", "POST"}));
}

// No new request goes out 20.5 s after the pull. At 21 s the mirror counts as stale and
// cloud_today pulls again.
TEST_F(CloudCommands, TodayUsesTheMirrorForTwentySeconds) {
  seed({{"tasks", {server_task("task-0001", "أ")}}});
  json today = parse(cloud_today(state, desktop, env));
  EXPECT_EQ(today["ready"], true);
  EXPECT_EQ(today["tasks"][0]["id"], "task-0001");
  mono = mono.load() + std::chrono::milliseconds(20500);
  parse(cloud_today(state, desktop, env));
  EXPECT_EQ(requests().size(), 1u);
  mono = mono.load() + std::chrono::milliseconds(500);  // 21 s after the pull
  parse(cloud_today(state, desktop, env));
  EXPECT_EQ(requests().size(), 2u);
}

// The toggle refreshes first, so requests()[0] is a GET and the push is requests()[1]. It then
// pushes completed_at with base_version 1, emits a "tasks" widgets-changed event and answers with
// today's payload. The server raises the stored version to 2.
TEST_F(CloudCommands, ToggleTaskPushesEmitsAndAnswersToday) {
  seed({{"tasks", {server_task("task-0001", "أ")}}});
  auto out = cloud_toggle_task(state, desktop, "task-0001", env);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->starts_with(
      R"({"ready":true,"day":"2025-03-08","tasks":[{"id":"task-0001","title":"أ","done":true,)"))
      << *out;
  ASSERT_EQ(desktop.events().size(), 1u);
  EXPECT_EQ(desktop.events()[0].name, "lumra:widgets-changed");
  EXPECT_EQ(desktop.events()[0].payload, json("tasks"));
  EXPECT_TRUE(desktop.notices().empty());

  json sent = json::parse(requests()[1]["body"].get<std::string>())["changes"]["tasks"][0];
  EXPECT_EQ(sent["base_version"], 1);
  EXPECT_EQ(sent["completed_at"], "2025-03-07T22:30:00.000Z");
  json stored = store()["tasks"][0];
  EXPECT_EQ(stored["completed"], true);
  EXPECT_EQ(stored["version"], 2);
}

TEST_F(CloudCommands, ToggleRejectedNotifiesAndEmitsNothing) {
  seed({{"tasks", {server_task("task-0001", "أ")}}});
  // The server is told to refuse any change to task-0001. The push still goes out and the refusal
  // comes back in its reply.
  ASSERT_TRUE(control("reject", {{"ids", {"task-0001"}}}));
  auto out = cloud_toggle_task(state, desktop, "task-0001", env);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "السحابة رفضت بعض التغييرات");
  ASSERT_EQ(desktop.notices().size(), 1u);
  EXPECT_EQ(desktop.notices()[0].title, "لومرا");
  EXPECT_EQ(desktop.notices()[0].body, "ما انحفظت المهمة على السحابة");
  EXPECT_TRUE(desktop.events().empty());
  // The mirror keeps the toggle until the next pull.
  EXPECT_EQ(state.cloud_cache.lock()->tasks[0].value()["completed"], true);
}

// An id that is still unknown after the refresh fails with its own text. No push is sent and no
// notice is shown.
TEST_F(CloudCommands, ToggleUnknownTaskAfterRefresh) {
  auto out = cloud_toggle_task(state, desktop, "task-none", env);
  EXPECT_EQ(out.error(), "المهمة مو موجودة على السحابة");
  EXPECT_EQ(methods(), std::vector<std::string>{"GET"});
  EXPECT_TRUE(desktop.notices().empty());
}

// The copy is taken after a good pull. Each of the three faults (a 500 with an error, a 200 whose
// body is just "{", a JSON 401) is scripted for the next GET only, and none of them may change the
// held tasks, the shown ids or last_pull.
TEST_F(CloudCommands, FailedPullLeavesTheHeldMirror) {
  seed({{"tasks", {server_task("task-0001", "أ")}}});
  ASSERT_TRUE(cloud_snapshot(state, desktop, env));
  CloudCache before = *state.cloud_cache.lock();
  for (json fault :
       {json{{"status", 500}, {"json", {{"error", "عطل"}}}}, json{{"status", 200}, {"body", "{"}},
        json{{"status", 401}, {"json", json::object()}}}) {
    fault["method"] = "GET";
    script(fault);
    auto out = cloud_snapshot(state, desktop, env);
    ASSERT_FALSE(out);
    const CloudCache& after = *state.cloud_cache.lock();
    EXPECT_EQ(after.tasks, before.tasks);
    EXPECT_EQ(after.shown_task_ids, before.shown_task_ids);
    EXPECT_EQ(after.last_pull, before.last_pull);
  }
  // The session is not touched by an expiry.
  EXPECT_EQ((*state.session.lock())->token, kToken);
}

// Once the token is revoked, the server's 401 reaches the caller as the expired-session text.
TEST_F(CloudCommands, ExpiredSessionText) {
  ASSERT_TRUE(control("revoke", {{"token", kToken}}));
  EXPECT_EQ(cloud_today(state, desktop, env).error(), "انتهت الجلسة. ادخل مرة ثانية");
}

// With the cache lock marked broken, all four commands return the same storage error text. This
// holds even for an apply_local with nothing to apply and a toggle of an unknown id.
TEST_F(CloudCommands, BrokenLockWhileInstallingAPull) {
  state.cloud_cache.mark_broken();
  EXPECT_EQ(cloud_snapshot(state, desktop, env).error(), "تعذر حفظ البيانات");
  EXPECT_EQ(cloud_today(state, desktop, env).error(), "تعذر حفظ البيانات");
  EXPECT_EQ(
      cloud_apply_local(state, desktop, std::nullopt, std::nullopt, std::nullopt, env).error(),
      "تعذر حفظ البيانات");
  EXPECT_EQ(cloud_toggle_task(state, desktop, "x", env).error(), "تعذر حفظ البيانات");
}

TEST_F(CloudCommands, FocusSetPushesTheSessionRecord) {
  seed({{"tasks", {server_task("task-0001", "أ")}}});
  ASSERT_TRUE(cloud_today(state, desktop, env));  // the mirror knows the task's title
  // The arguments are running, time left and total time in milliseconds, then the task title.
  // 1500000 ms / 60000 gives planned_min 25. task_id is found from the title through the mirror,
  // which is why cloud_today runs first.
  auto out = focus_set(state, desktop, true, 1500000, 1500000, std::string("أ"), env);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, R"({"running":true,"left":1500000,"total":1500000,"task":"أ","finished":false})");
  json stored = store()["focusSessions"];
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0]["task_id"], "task-0001");
  EXPECT_EQ(stored[0]["planned_min"], 25);
  // A running session is pushed with ended_at null.
  EXPECT_EQ(stored[0]["ended_at"], nullptr);
  EXPECT_TRUE(desktop.notices().empty());
}

// Only the next POST fails with a 500. focus_set still succeeds with the new focus state and
// reports the lost save as a notice.
TEST_F(CloudCommands, FocusSetFailedPushNotifies) {
  script({{"method", "POST"}, {"status", 500}, {"json", {{"error", "x"}}}});
  auto out = focus_set(state, desktop, false, 300000, 1500000, std::nullopt, env);
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(desktop.notices().size(), 1u);
  EXPECT_EQ(desktop.notices()[0].body, "جلسة التركيز ما انحفظت على السحابة");
}

// A focus_set that runs while another command pulls keeps its focus fields.
TEST_F(CloudCommands, FocusSetDuringAPullKeepsItsFocusFields) {
  // The pull's GET is held back for 1500 ms so that focus_set can run while the pull is still
  // waiting for its reply.
  seed({{"tasks", {server_task("task-0001", "أ")}}});
  script({{"method", "GET"}, {"delay_ms", 1500}});
  CommandResult today;
  // today is written by the thread and read only after join, so the two never touch it at the same
  // time.
  std::thread puller([&] { today = cloud_today(state, desktop, env); });
  // Wait until the pull's request has reached the server.
  for (int i = 0; i < 500 && requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(methods(), std::vector<std::string>{"GET"});
  auto focus = focus_set(state, desktop, true, 1200000, 1500000, std::string("أ"), env);
  ASSERT_TRUE(focus) << focus.error();
  puller.join();

  ASSERT_TRUE(today) << today.error();
  json payload = json::parse(*today);
  // The payload from the slower pull carries the focus state set mid-pull, not the state from
  // before it.
  EXPECT_EQ(payload["focus"], json({{"running", true},
                                    {"left", 1200000},
                                    {"total", 1500000},
                                    {"task", "أ"},
                                    {"finished", false}}));
  const CloudCache& mirror = *state.cloud_cache.lock();
  EXPECT_TRUE(mirror.focus_running);
  EXPECT_EQ(mirror.focus_left, 1200000);
  EXPECT_FALSE(mirror.focus_session_id.empty());
  // The pulled task list is installed while the focus fields that focus_set wrote are kept beside
  // it.
  EXPECT_EQ(mirror.tasks.size(), 1u);
}

}  // namespace
}  // namespace lumra::cloud
