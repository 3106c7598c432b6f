/*
 * Checks the two local edits made to cloud records before they are pushed: toggling a task's
 * completion and writing the focus session record. toggle_task_record finds a task by exact string
 * id, flips its completed state, stamps the given time and upserts the result in place, returning
 * the new JSON or an error text. update_focus_session turns a timer state (running flag,
 * milliseconds left and total, an optional task title) into one session record, whose id lives in
 * mirror.focus_session_id until the session finishes. The fixed timestamps kT1 and kT2 make the
 * expected output exact byte for byte.
 */
#include "cloud/widget_records.h"

#include <regex>

#include <gtest/gtest.h>

#include "unit/cloud/records.h"

namespace lumra::cloud {

using state::CloudCache;
using state::CloudRecord;

namespace {

using nlohmann::json;

const std::string kT1 = "2025-03-07T06:00:00.000Z";
const std::string kT2 = "2025-03-07T07:00:00.000Z";

// Reopening b copies version 7 into base_version, sets completed to false with completed_at null,
// and stamps reopened_at, explicit_reopen_at and client_updated_at with kT1; unknown members such
// as x pass through. Completing again sets completed_at, clears reopened_at and leaves
// explicit_reopen_at.
TEST(ToggleTaskRecord, ReopenThenCompleteAgain) {
  std::vector<CloudRecord> tasks =
      records({{{"id", "a"}}, {{"id", "b"}, {"completed", true}, {"version", 7}, {"x", 1}}});
  auto reopened = toggle_task_record(tasks, "b", kT1);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->dump(), R"({"base_version":7,"client_updated_at":")" + kT1 +
                                  R"(","completed":false,"completed_at":null,)"
                                  R"("explicit_reopen_at":")" +
                                  kT1 + R"(","id":"b","reopened_at":")" + kT1 +
                                  R"(","version":7,"x":1})");
  EXPECT_EQ(tasks[1].value(), *reopened);  // upserted in its place

  auto completed = toggle_task_record(tasks, "b", kT2);
  ASSERT_TRUE(completed);
  EXPECT_EQ((*completed)["completed"], true);
  EXPECT_EQ((*completed)["completed_at"], kT2);
  EXPECT_EQ((*completed)["reopened_at"], nullptr);
  EXPECT_EQ((*completed)["explicit_reopen_at"], kT1);  // left from the reopening
  EXPECT_EQ(tasks.size(), 2u);
}

// Only the JSON literal true counts as completed, so a missing value or the string "true" flips to
// done. Only an integer that fits in 64 bits becomes base_version: 7 does, while 7.5, 2^63 and the
// string "7" leave it out.
TEST(ToggleTaskRecord, CompletedAndVersionReading) {
  for (auto [completed, version, done, base] : std::vector<std::tuple<json, json, bool, json>>{
           {json(), json(), true, json()},
           {json("true"), json(7), true, json(7)},
           {json(false), json(7.5), true, json()},
           {json(true), json::parse("9223372036854775808"), false, json()},
           {json(true), json("7"), false, json()}}) {
    json record = {{"id", "a"}};
    if (!completed.is_null()) record["completed"] = completed;
    if (!version.is_null()) record["version"] = version;
    std::vector<CloudRecord> tasks = records({record});
    auto out = toggle_task_record(tasks, "a", kT1);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["completed"], done) << record.dump();
    EXPECT_EQ(out->contains("base_version") ? (*out)["base_version"] : json(), base)
        << record.dump();
  }
}

// Ids match exactly and case-sensitively, a record without an id never matches, and a miss leaves
// the list untouched.
TEST(ToggleTaskRecord, UnknownIdChangesNothing) {
  std::vector<CloudRecord> tasks = records({{{"id", "a"}}, {{"title", "no id"}}});
  auto before = tasks;
  for (const char* id : {"", "b", "A"}) {
    auto out = toggle_task_record(tasks, id, kT1);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "المهمة مو موجودة على السحابة");
  }
  EXPECT_EQ(tasks, before);
}

// Both tasks share the title, and the first, t-1, is linked. A running total of 1500000 ms plans
// 25 minutes. A pause keeps the id and sets ended_at, and 60001 ms left plans 2. Finishing with
// negative time left marks the session completed, resets the mirror's focus fields and clears the
// id, so the next start draws a new id and adds a second record.
TEST(UpdateFocusSession, OpenPauseFinishAndNewSession) {
  CloudCache mirror;
  mirror.tasks = records({{{"id", "t-1"}, {"title", "اكتب"}}, {{"id", "t-2"}, {"title", "اكتب"}}});
  json started = update_focus_session(mirror, true, 1500000, 1500000, std::string("اكتب"), kT1);
  // A version-4 UUID written in lowercase hex.
  ASSERT_TRUE(std::regex_match(
      started["id"].get<std::string>(),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(started.dump(), R"({"client_updated_at":")" + kT1 +
                                R"(","completed":false,"ended_at":null,"id":")" +
                                started["id"].get<std::string>() +
                                R"(","phase":"work","planned_min":25,"started_at":")" + kT1 +
                                R"(","task_id":"t-1"})");
  const std::string id = started["id"];

  json paused = update_focus_session(mirror, false, 60001, 1500000, std::string("اكتب"), kT2);
  EXPECT_EQ(paused["id"], id);
  EXPECT_EQ(paused["ended_at"], kT2);
  EXPECT_EQ(paused["completed"], false);
  EXPECT_EQ(paused["planned_min"], 2);
  EXPECT_EQ(mirror.focus_session_id, id);

  json finished = update_focus_session(mirror, false, -500, 0, std::nullopt, kT2);
  EXPECT_EQ(finished["id"], id);
  EXPECT_EQ(finished["completed"], true);
  EXPECT_EQ(finished["task_id"], nullptr);
  EXPECT_EQ(mirror.focus_left, 0);
  EXPECT_EQ(mirror.focus_total, 1);
  EXPECT_TRUE(mirror.focus_finished);
  EXPECT_FALSE(mirror.focus_task);
  EXPECT_TRUE(mirror.focus_session_id.empty());
  ASSERT_EQ(mirror.focus_sessions.size(), 1u);  // one record per session id, replaced each time
  EXPECT_EQ(mirror.focus_sessions[0].value(), finished);

  json next = update_focus_session(mirror, true, 1500000, 1500000, std::nullopt, kT2);
  EXPECT_NE(next["id"], id);
  EXPECT_EQ(mirror.focus_sessions.size(), 2u);
}

// While running, planned minutes come from the total rounded down (90000 ms gives 1); otherwise
// they come from the time left rounded up (60001 ms gives 2). Either way the result stays between
// 1 and 240, so 0, negative values and INT64_MIN give 1, while 20000000 and INT64_MAX give 240.
TEST(UpdateFocusSession, PlannedMinutes) {
  struct Case {
    bool running;
    std::int64_t left, total, planned;
  };
  for (auto c : std::vector<Case>{{true, 0, 1500000, 25},
                                  {true, 0, 90000, 1},
                                  {true, 0, 59999, 1},
                                  {true, 0, 0, 1},
                                  {true, 0, 20000000, 240},
                                  {true, 0, INT64_MIN, 1},
                                  {false, 60001, 0, 2},
                                  {false, 60000, 0, 1},
                                  {false, 0, 0, 1},
                                  {false, -5, 0, 1},
                                  {false, INT64_MAX, 0, 240},
                                  {true, INT64_MIN, INT64_MAX, 240}}) {
    CloudCache mirror;
    json r = update_focus_session(mirror, c.running, c.left, c.total, std::nullopt, kT1);
    EXPECT_EQ(r["planned_min"], c.planned) << c.running << " " << c.left << " " << c.total;
  }
}

// The first task titled x has a numeric id, so no task id is linked even though t-2 matches later;
// focus_task still keeps the title.
TEST(UpdateFocusSession, TaskTitleWhoseRecordHasNoStringId) {
  CloudCache mirror;
  mirror.tasks = records({{{"id", 5}, {"title", "x"}}, {{"id", "t-2"}, {"title", "x"}}});
  json r = update_focus_session(mirror, true, 1, 1, std::string("x"), kT1);
  EXPECT_EQ(r["task_id"], nullptr);  // the first match decides
  EXPECT_EQ(mirror.focus_task, "x");
}

}  // namespace
}  // namespace lumra::cloud
