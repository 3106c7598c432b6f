/*
 * Tests the cloud-to-desktop direction: mirror records become the page views the desktop shows.
 * tasks_for_day and meetings_for_day filter records to one local day and rebuild page fields,
 * reading desktop-only fields from the "lumra-desktop:" JSON in notes. build_snapshot also records
 * the shown task and meeting ids that map_local_changes later compares against.
 * build_today_payload reads without recording them. Both have text forms that must equal
 * to_json_text of the built value. carry_over_focus_state combines a newly pulled mirror with the
 * held one.
 */
#include "cloud/page_views.h"

#include <gtest/gtest.h>

#include "unit/cloud/records.h"
#include "cloud/cache_ops.h"

namespace lumra::cloud {

using state::CloudCache;
using state::CloudRecord;

namespace {

using nlohmann::json;

// The offset is seconds east of UTC. The expected pair is a local date and HH:MM, or empty when
// the text is rejected.
struct SplitCase {
  const char* text;
  std::int32_t offset;
  std::optional<std::pair<std::string, std::string>> expected;
};

class SplitLocalDatetime : public ::testing::TestWithParam<SplitCase> {};

// Seconds are dropped, not rounded. 22:45:59Z at +03:00 is 01:45 the next day, and
// 23:59:59.999-01:00 at offset 0 is 00:59 the next day.
TEST_P(SplitLocalDatetime, Splits) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(split_local_datetime(c.text, c.offset), c.expected);
}

using P = std::pair<std::string, std::string>;
INSTANTIATE_TEST_SUITE_P(
    Stamps, SplitLocalDatetime,
    ::testing::Values(SplitCase{"2025-03-07T06:30:00Z", 10800, P{"2025-03-07", "09:30"}},
                      SplitCase{"2025-03-07T22:45:59Z", 10800, P{"2025-03-08", "01:45"}},
                      SplitCase{"2025-03-07T02:15:00Z", -18000, P{"2025-03-06", "21:15"}},
                      SplitCase{"2025-03-07T09:30:00+03:00", 0, P{"2025-03-07", "06:30"}},
                      SplitCase{"2025-03-07T23:59:59.999-01:00", 0, P{"2025-03-08", "00:59"}},
                      SplitCase{"2025-03-07T06:30:00Z", 86400, std::nullopt},
                      SplitCase{"2025-03-07", 0, std::nullopt},
                      SplitCase{"yesterday", 0, std::nullopt}));

// The prefix must start the text exactly, with no leading space. Anything after it is parsed as
// JSON of any kind, and unparsable text gives null.
TEST(ParseDesktopMeta, PrefixThenAnyJson) {
  EXPECT_EQ(parse_desktop_meta(R"(lumra-desktop:{"who":"x"})"), json({{"who", "x"}}));
  EXPECT_EQ(parse_desktop_meta("lumra-desktop:[1]"), json::array({1}));
  EXPECT_EQ(parse_desktop_meta("lumra-desktop:{bad"), json(nullptr));
  EXPECT_EQ(parse_desktop_meta(R"(notes {"who":"x"})"), json(nullptr));
  EXPECT_EQ(parse_desktop_meta(R"( lumra-desktop:{"who":"x"})"), json(nullptr));
}

// Builds a cloud task on the tested day. fields add or replace keys; unlike page_task, this helper
// cannot remove keys.
json task(json fields) {
  json t = {{"id", "t-000001"}, {"title", "مهمة"}, {"due_date", "2025-03-07"}};
  for (auto& [k, v] : fields.items()) t[k] = v;
  return t;
}

// Records on another day, with a null due date, or with a non-null deleted_at are dropped, while a
// null deleted_at is kept. Mirror order is kept, and page keys come out sorted. Fractional
// durations fall back to 30. A non-string id or title becomes "". Non-JSON notes give the meta
// defaults, but subs keep whatever JSON they hold.
TEST(TasksForDay, FiltersAndBuildsPageTasks) {
  std::vector<CloudRecord> tasks = records({
      task({{"id", "a"},
            {"due_time", "09:00"},
            {"duration_min", 12},
            {"completed", true},
            {"priority", 2},
            {"notes",
             R"(lumra-desktop:{"cal":"c","person":"سارة","project":"p","subs":[{"t":"s"}]})"}}),
      task({{"id", "other-day"}, {"due_date", "2025-03-08"}}),
      task({{"id", "null-day"}, {"due_date", nullptr}}),
      task({{"id", "deleted"}, {"deleted_at", "2025-03-07T00:00:00Z"}}),
      task({{"id", "kept"},
            {"deleted_at", nullptr},
            {"duration_min", 12.5},
            {"priority", 1.5},
            {"notes", "lumra-desktop:not json"}}),
      task({{"id", 5},
            {"title", 7},
            {"duration_min", -4},
            {"priority", "1"},
            {"completed", "yes"},
            {"notes", R"(lumra-desktop:{"person":{"n":1},"subs":"x"})"}}),
  });
  auto page = tasks_for_day(tasks, "2025-03-07");
  ASSERT_EQ(page.size(), 3u);
  EXPECT_EQ(
      page[0].dump(),
      R"({"cal":"c","date":"2025-03-07","done":true,"dur":12,"id":"a","person":"سارة","prio":true,)"
      R"("project":"p","subs":[{"t":"s"}],"time":"09:00","title":"مهمة"})");
  EXPECT_EQ(
      page[1].dump(),
      R"({"cal":"","date":"2025-03-07","done":false,"dur":30,"id":"kept","person":null,"prio":false,)"
      R"("project":"","subs":[],"time":"","title":"مهمة"})");
  EXPECT_EQ(
      page[2].dump(),
      R"({"cal":"","date":"2025-03-07","done":false,"dur":-4,"id":"","person":null,"prio":false,)"
      R"("project":"","subs":"x","time":"","title":""})");
}

// Only an integer of at least 1, signed or unsigned, sets prio. Fractions, strings, zero and
// negatives do not.
TEST(TasksForDay, PriorityTable) {
  for (auto [value, prio] :
       std::vector<std::pair<json, bool>>{{2, true},
                                          {1, true},
                                          {0, false},
                                          {-1, false},
                                          {1.5, false},
                                          {"1", false},
                                          {json::parse("18446744073709551615"), true}}) {
    auto page = tasks_for_day(records({task({{"priority", value}})}), "2025-03-07");
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(page[0]["prio"], prio) << value.dump();
  }
}

// Builds a cloud meeting with the given stamps. extra adds or replaces keys.
json meeting(const char* id, json starts, json ends, json extra = json::object()) {
  json m = {
      {"id", id}, {"title", std::string("اجتماع ") + id}, {"starts_at", starts}, {"ends_at", ends}};
  for (auto& [k, v] : extra.items()) m[k] = v;
  return m;
}

// Each start is moved to the given offset before its local day is compared. Kept meetings are
// sorted by local start, and equal starts keep mirror order (m9a before m9b). A bad or missing
// start drops the meeting, any deleted_at that is not null drops it, and a null or bad end reads
// as "".
TEST(MeetingsForDay, LocalDaySortedStable) {
  std::vector<CloudRecord> meetings = records({
      meeting("m9a", "2025-03-07T06:00:00Z", nullptr),
      meeting("m830", "2025-03-07T05:30:00Z", "2025-03-07T06:15:00Z",
              {{"calendar_source", "teams"}}),
      meeting("m9b", "2025-03-07T06:00:00Z", "bad", {{"notes", R"(lumra-desktop:{"who":"فريق"})"}}),
      // 22:30Z on the 6th is 01:30 on the 7th at +03:00.
      meeting("late", "2025-03-06T22:30:00Z", "2025-03-06T23:00:00Z"),
      meeting("next-day", "2025-03-07T21:00:00Z", nullptr),
      meeting("bad-start", "7 March", nullptr),
      meeting("deleted", "2025-03-07T06:00:00Z", nullptr, {{"deleted_at", ""}}),
  });
  // Added separately so this record has no starts_at key at all.
  meetings.emplace_back(json{{"id", "no-start"}});
  auto page = meetings_for_day(meetings, "2025-03-07", 10800);
  std::vector<std::string> order;
  for (const auto& m : page) order.push_back(m["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"late", "m830", "m9a", "m9b"}));
  EXPECT_EQ(page[0]["start"], "01:30");
  EXPECT_EQ(page[0]["end"], "02:00");
  // A source that is present is copied as given, as "teams" is. A missing source reads as "other",
  // and a missing who reads as "".
  EXPECT_EQ(
      page[1].dump(),
      R"({"date":"2025-03-07","end":"09:15","id":"m830","src":"teams","start":"08:30","title":"اجتماع m830","who":""})");
  EXPECT_EQ(page[2]["end"], "");
  EXPECT_EQ(page[2]["src"], "other");
  EXPECT_EQ(page[3]["end"], "");
  EXPECT_EQ(page[3]["who"], "فريق");
  // Not on the 6th at that offset.
  EXPECT_TRUE(meetings_for_day({meetings[3]}, "2025-03-06", 10800).empty());
  // West of UTC the same records fall on other days.
  auto west = meetings_for_day(meetings, "2025-03-06", -18000);
  ASSERT_EQ(west.size(), 1u);
  EXPECT_EQ(west[0]["id"], "late");
  EXPECT_EQ(west[0]["start"], "17:30");
  order.clear();
  for (const auto& m : meetings_for_day(meetings, "2025-03-07", -18000)) order.push_back(m["id"]);
  EXPECT_EQ(order, (std::vector<std::string>{"m830", "m9a", "m9b", "next-day"}));
}

// now is local HH:MM. A meeting qualifies if its end is after now, or, with no end, if its start
// is after now. The first qualifying meeting in list order is returned. An end that is earlier
// than its start, like 01:00, is compared as written, so it never qualifies after 01:00.
TEST(NextMeeting, QualifyingRules) {
  auto m = [](const char* title, const char* start, const char* end) {
    return json{{"title", title}, {"start", start}, {"end", end}};
  };
  struct Case {
    std::vector<json> meetings;
    const char* now;
    std::optional<MeetingView> expected;
  };
  std::vector<Case> cases = {
      {{m("a", "09:00", "10:00")}, "10:00", std::nullopt},
      {{m("a", "09:30", "10:30")}, "10:00", MeetingView{"a", "09:30", "10:30"}},
      {{m("a", "10:00", "")}, "10:00", std::nullopt},
      {{m("a", "10:01", "")}, "10:00", MeetingView{"a", "10:01", ""}},
      {{m("a", "23:00", "01:00")}, "22:00", std::nullopt},
      {{m("a", "08:00", "09:00"), m("b", "11:00", ""), m("c", "12:00", "")},
       "10:00",
       MeetingView{"b", "11:00", ""}},
      {{}, "10:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(next_meeting(c.meetings, c.now), c.expected) << c.now;
}

// Only tasks on the day are recorded as shown, in mirror order. Meetings are recorded in start
// order. A text theme in the profile becomes settingsPatch.
TEST(BuildSnapshot, RecordsShownIdsAndTheme) {
  CloudCache mirror;
  mirror.tasks = records({task({{"id", "t-1"}}), task({{"id", "t-2"}, {"due_date", "2025-01-01"}}),
                          task({{"id", "t-3"}})});
  mirror.meetings = records({meeting("m-2", "2025-03-07T10:00:00Z", nullptr),
                             meeting("m-1", "2025-03-07T09:00:00Z", nullptr)});
  mirror.profile = json{{"theme", "sepia"}};
  SnapshotResult snap = build_snapshot(mirror, "2025-03-07", 0);
  EXPECT_EQ(mirror.shown_task_ids, (std::vector<std::string>{"t-1", "t-3"}));
  EXPECT_EQ(mirror.shown_meeting_ids, (std::vector<std::string>{"m-1", "m-2"}));
  // Checks the start, a middle piece and the end of the text, so the top-level key order
  // tasksState, meetState, settingsPatch is fixed.
  std::string text = to_json_text(snap);
  EXPECT_TRUE(text.starts_with(R"({"tasksState":{"day":"2025-03-07","tasks":[{"cal":"")")) << text;
  EXPECT_NE(
      text.find(
          R"(},"meetState":{"day":"2025-03-07","meetings":[{"date":"2025-03-07","end":"","id":"m-1")"),
      std::string::npos);
  EXPECT_TRUE(text.ends_with(R"(]},"settingsPatch":{"theme":"sepia"}})")) << text;
}

// Shown ids left over from an earlier call are replaced, here by empty lists. A theme that is not
// text gives a null settingsPatch. The text form must make the same change to the mirror as
// build_snapshot.
TEST(BuildSnapshot, EmptyMirrorAndNoTextTheme) {
  CloudCache mirror;
  mirror.shown_task_ids = {"x"};
  mirror.shown_meeting_ids = {"y"};
  mirror.profile = json{{"theme", 3}};
  CloudCache copy = mirror;
  const char* expected =
      R"({"tasksState":{"day":"2025-03-07","tasks":[]},"meetState":{"day":"2025-03-07","meetings":[]},"settingsPatch":null})";
  EXPECT_EQ(to_json_text(build_snapshot(mirror, "2025-03-07", 0)), expected);
  EXPECT_EQ(build_snapshot_text(copy, "2025-03-07", 0), expected);
  for (const CloudCache* m : {&mirror, &copy}) {
    EXPECT_TRUE(m->shown_task_ids.empty());
    EXPECT_TRUE(m->shown_meeting_ids.empty());
  }
}

// At offset 3600, m-1 runs from 08:00 to 09:00 local and has ended by 09:30. m-2 starts at 10:00
// with no end, so it is the next meeting. The payload writes fields in the fixed order shown, not
// sorted, and tasks carry only five fields.
TEST(BuildTodayPayload, FieldOrderAndFocus) {
  CloudCache mirror;
  mirror.tasks = records(
      {task({{"id", "t-1"}, {"due_time", "08:00"}, {"completed", true}}), task({{"id", "t-2"}})});
  mirror.meetings = records({meeting("m-1", "2025-03-07T07:00:00Z", "2025-03-07T08:00:00Z"),
                             meeting("m-2", "2025-03-07T09:00:00Z", nullptr)});
  mirror.focus_running = true;
  mirror.focus_left = 1000;
  mirror.focus_task = "مهمة";
  CloudCache before = mirror;
  TodayPayload payload = build_today_payload(mirror, "2025-03-07", 3600, "09:30");
  const char* expected =
      R"({"ready":true,"day":"2025-03-07","tasks":[)"
      R"({"id":"t-1","title":"مهمة","done":true,"time":"08:00","date":"2025-03-07"},)"
      R"({"id":"t-2","title":"مهمة","done":false,"time":"","date":"2025-03-07"}],)"
      R"("meeting":{"title":"اجتماع m-2","start":"10:00","end":""},)"
      R"("focus":{"running":true,"left":1000,"total":1500000,"task":"مهمة","finished":false}})";
  EXPECT_EQ(to_json_text(payload), expected);
  EXPECT_EQ(build_today_text(mirror, "2025-03-07", 3600, "09:30"), expected);
  // Building the payload leaves the shown ids as they were.
  EXPECT_EQ(mirror.shown_task_ids, before.shown_task_ids);
}

// A default-constructed mirror reports focus as not running, with left equal to total.
TEST(BuildTodayPayload, DayWithoutRecords) {
  CloudCache mirror;
  const char* expected =
      R"({"ready":true,"day":"2025-03-07","tasks":[],"meeting":null,)"
      R"("focus":{"running":false,"left":1500000,"total":1500000,"task":null,"finished":false}})";
  EXPECT_EQ(to_json_text(build_today_payload(mirror, "2025-03-07", 0, "10:00")), expected);
  EXPECT_EQ(build_today_text(mirror, "2025-03-07", 0, "10:00"), expected);
}

// The text written straight from the records is the payload's own text, whatever the records
// hold where the payload reads them.
TEST(BuildTodayPayload, TextFromTheRecordsIsThePayloadsText) {
  CloudCache mirror;
  mirror.tasks = records({
      task({{"id", "t-1"},
            {"title", "a\"b\\c/\x1f\t😀 <x> & \u00e9"},
            {"completed", true},
            {"due_time", "09:00"}}),
      task({{"id", 7}, {"title", nullptr}, {"completed", "yes"}, {"due_time", 930}}),
      task({{"id", "t-3"}, {"deleted_at", "2025-03-07T00:00:00Z"}}),
      task({{"id", "t-4"}, {"due_date", "2025-03-08"}}),
      task({{"id", "t-5"}, {"completed", false}}),
  });
  mirror.meetings = records({meeting("m-1", "2025-03-07T11:00:00Z", nullptr)});
  mirror.focus_task = "«x»";
  mirror.focus_finished = true;
  // At 09:00 the meeting at 11:00 is upcoming, and at 23:59 there is none. Both payload shapes are
  // compared, along with escaping of quotes, control characters, non-ASCII text and non-string
  // record values.
  for (const char* time : {"09:00", "23:59"}) {
    EXPECT_EQ(build_today_text(mirror, "2025-03-07", 0, time),
              to_json_text(build_today_payload(mirror, "2025-03-07", 0, time)))
        << time;
  }
}

// The result takes records, shown ids, profile and last_pull from pulled, and every focus field,
// including the session id, from held.
TEST(CarryOverFocusState, FocusFromHeldEverythingElseFromPulled) {
  CloudCache held;
  held.tasks = records({{{"id", "old"}}});
  held.shown_task_ids = {"old"};
  held.profile = json{{"theme", "dark"}};
  held.focus_session_id = "f";
  held.focus_task = "t";
  held.focus_left = 1;
  held.focus_total = 2;
  held.focus_running = true;
  held.focus_finished = true;
  held.last_pull = std::chrono::steady_clock::time_point{};
  CloudCache pulled;
  pulled.tasks = records({{{"id", "new"}}});
  auto stamp = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  pulled.last_pull = stamp;
  CloudCache out = carry_over_focus_state(pulled, held);
  EXPECT_EQ(out.tasks, pulled.tasks);
  EXPECT_TRUE(out.shown_task_ids.empty());
  EXPECT_FALSE(out.profile);
  EXPECT_EQ(out.last_pull, stamp);
  EXPECT_EQ(focus_state_from_cache(out), (FocusState{true, 1, 2, "t", true}));
  EXPECT_EQ(out.focus_session_id, "f");
}

}  // namespace
}  // namespace lumra::cloud
