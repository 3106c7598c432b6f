/*
 * Tests the desktop-to-cloud direction. It covers how page ids become cloud ids, how a local date
 * and time plus an offset in seconds become RFC 3339 stamps, and how page tasks and meetings
 * become cloud records. It also covers how map_local_changes compares page lists with the mirror
 * to build a SyncBatch. The fixture seeds a CloudCache and calls build_snapshot first, because
 * deletions are decided from the shown ids that call records. Each map_local_changes call then
 * replaces those ids and upserts records into the mirror, so the order of calls within a test
 * matters. Every record is built with the fixed clock kNow, so stamps compare exactly.
 */
#include "cloud/local_changes.h"

#include <gtest/gtest.h>

#include "cloud/page_views.h"

namespace lumra::cloud {

using state::CloudCache;
using state::CloudRecord;

namespace {

using nlohmann::json;

// Fixed clock passed as "now". Tests expect it to come back unchanged in client_updated_at,
// completed_at, deleted_at and fallback meeting starts.
const std::string kNow = "2025-03-07T06:00:00.000Z";

// Repeats one Arabic letter, which is two bytes in UTF-8. This lets the cases tell a byte limit
// from a character limit.
std::string arabic(std::size_t letters) {
  std::string s;
  // Appends the letter once per count, so arabic(n) is n characters but 2n bytes.
  for (std::size_t i = 0; i < letters; ++i) s += "ب";
  return s;
}

struct IdCase {
  std::string page;
  std::string cloud;
};

// The cases show the id rules. Ids are trimmed of white space, including Unicode spaces. An id of
// 8 to 80 bytes with no inner white space is kept as is. Any other id gets "desktop-" in front and
// is cut to 72 characters, not bytes.
class CloudRecordId : public ::testing::TestWithParam<IdCase> {};

TEST_P(CloudRecordId, Maps) {
  // Both sides come from one parameter, so a failure prints the page id that was mapped wrongly.
  EXPECT_EQ(cloud_record_id(GetParam().page), GetParam().cloud);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, CloudRecordId,
    ::testing::Values(IdCase{"t1", "desktop-t1"}, IdCase{"", "desktop-"},
                      IdCase{" 9f2c4e1a\t", "9f2c4e1a"}, IdCase{"my task 01", "desktop-my task 01"},
                      IdCase{std::string(100, 'x'), "desktop-" + std::string(72, 'x')},
                      IdCase{std::string(80, 'x'), std::string(80, 'x')},
                      IdCase{std::string(81, 'x'), "desktop-" + std::string(72, 'x')},
                      IdCase{"1234567", "desktop-1234567"}, IdCase{"12345678", "12345678"},
                      // 50 Arabic letters are 100 bytes: prefixed, and all 50 kept.
                      IdCase{arabic(50), "desktop-" + arabic(50)},
                      IdCase{arabic(100), "desktop-" + arabic(72)},
                      // Unicode white space: no-break space around, ideographic space inside.
                      IdCase{"\xC2\xA0"
                             "abcdefgh\xE3\x80\x80",
                             "abcdefgh"},
                      IdCase{"abcd\xE2\x80\xA8"
                             "efgh",
                             "desktop-abcd\xE2\x80\xA8"
                             "efgh"}));

// The offset is seconds east of UTC. An empty stamp means the inputs must be rejected.
struct StampCase {
  const char* date;
  const char* time;
  std::int32_t offset;
  std::optional<std::string> stamp;
};

class LocalToRfc3339 : public ::testing::TestWithParam<StampCase> {};

// Offset 0 prints "Z". 10800 seconds is 3 hours and prints "+03:00"; -16200 is 4.5 hours west and
// prints "-04:30". A one-digit hour is padded, but a one-digit minute is rejected, as are seconds,
// slashes, invalid days, hour 24 and a whole-day offset.
TEST_P(LocalToRfc3339, Converts) {
  const StampCase& c = GetParam();
  EXPECT_EQ(local_to_rfc3339(c.date, c.time, c.offset), c.stamp);
}

INSTANTIATE_TEST_SUITE_P(
    Stamps, LocalToRfc3339,
    ::testing::Values(StampCase{"2025-03-07", "09:30", 10800, "2025-03-07T09:30:00+03:00"},
                      StampCase{"2025-03-07", "09:30", 0, "2025-03-07T09:30:00Z"},
                      StampCase{"2025-03-07", "09:30", -16200, "2025-03-07T09:30:00-04:30"},
                      StampCase{"2025-03-07", "9:30", 3600, "2025-03-07T09:30:00+01:00"},
                      StampCase{"2025-03-07", "09:30:15", 0, std::nullopt},
                      StampCase{"2025-03-07", "9:0", 0, std::nullopt},
                      StampCase{"2025-3-7", "09:30", 0, std::nullopt},
                      StampCase{"2025-02-30", "09:30", 0, std::nullopt},
                      StampCase{"2025-03-07", "24:00", 0, std::nullopt},
                      StampCase{"2025/03/07", "09:30", 0, std::nullopt},
                      StampCase{"2025-03-07", "09:30", 86400, std::nullopt},
                      StampCase{"2025-03-07", "ab:cd", 0, std::nullopt}));

// Builds a desktop page task with every field set. Any key in extra whose value is the text
// "<absent>" is removed instead of set, so a case can test a missing field.
json page_task(json extra) {
  json t = {{"id", "task-0001"},
            {"title", "اكتب التقرير"},
            {"date", "2025-03-07"},
            {"time", "09:00"},
            {"dur", 45},
            {"done", false},
            {"project", "عمل"},
            {"person", nullptr},
            {"prio", false},
            {"cal", ""},
            {"subs", json::array()}};
  // Entries in extra override or remove the defaults above.
  for (auto& [k, v] : extra.items()) {
    if (v.is_string() && v == "<absent>")
      t.erase(k);
    else
      t[k] = v;
  }
  return t;
}

// Builds with no cached record, so the result never carries base_version or workspace_id.
json build(json page) {
  return cloud_task_from_page(page, nullptr, kNow);
}

// dump() writes keys in sorted order, so the whole record can be compared as one string. prio true
// becomes priority 1 and done true sets completed_at to now. cal, person, project and subs travel
// as JSON after the "lumra-desktop:" prefix in notes.
TEST(CloudTaskRecord, FullRecordInByteOrder) {
  json r = build(page_task({{"person", "سارة"}, {"prio", true}, {"done", true}}));
  EXPECT_EQ(
      r.dump(),
      R"({"assignee_name":"سارة","client_updated_at":"2025-03-07T06:00:00.000Z","completed":true,)"
      R"("completed_at":"2025-03-07T06:00:00.000Z","due_date":"2025-03-07","due_time":"09:00",)"
      R"("duration_min":45,"id":"task-0001","labels":[],)"
      R"("notes":"lumra-desktop:{\"cal\":\"\",\"person\":\"سارة\",\"project\":\"عمل\",\"subs\":[]}",)"
      R"("priority":1,"sort_order":0,"source":"desktop","title":"اكتب التقرير"})");
}

// One field read from a built record. name becomes the test's name through the lambda below.
struct FieldCase {
  const char* name;
  json extra;
  const char* field;
  json expected;  // "<absent>" for a field that must not be there
};

class TaskFieldReading : public ::testing::TestWithParam<FieldCase> {};

// Cases that expect "<absent>" check the key is missing rather than null. The others compare
// dumped text, so 20 and 20.0 do not match.
TEST_P(TaskFieldReading, Reads) {
  const FieldCase& c = GetParam();
  json r = build(page_task(c.extra));
  // A json holding that text equals the string literal, so the sentinel is recognised without
  // first checking the type.
  if (c.expected == "<absent>") {
    EXPECT_FALSE(r.contains(c.field)) << r.dump();
  } else {
    // ASSERT stops the case here, so the lookup below never runs on a missing key.
    ASSERT_TRUE(r.contains(c.field));
    EXPECT_EQ(r[c.field].dump(), c.expected.dump());
  }
}

// These cases show the rules. time must look like H:MM or HH:MM, and only a missing time falls
// back to due_time. dur must be a whole number that fits a signed integer; otherwise duration_min
// is tried, then 30. A non-string date falls back to due_date. Only a JSON true counts as done.
// title is cut to 500 characters. notes defaults non-string meta fields but keeps any JSON in
// subs.
INSTANTIATE_TEST_SUITE_P(
    Fields, TaskFieldReading,
    ::testing::Values(
        FieldCase{"time_short", {{"time", "9:0"}}, "due_time", nullptr},
        FieldCase{
            "time_falls_back", {{"time", "<absent>"}, {"due_time", "10:15"}}, "due_time", "10:15"},
        FieldCase{
            "time_empty_no_fallback", {{"time", ""}, {"due_time", "10:15"}}, "due_time", nullptr},
        FieldCase{"dur_fraction", {{"dur", 45.0}, {"duration_min", 20}}, "duration_min", 20},
        FieldCase{"dur_fraction_no_fallback", {{"dur", 45.0}}, "duration_min", 30},
        FieldCase{"dur_exponent", {{"dur", json::parse("1e2")}}, "duration_min", 30},
        FieldCase{
            "dur_too_large", {{"dur", json::parse("9223372036854775808")}}, "duration_min", 30},
        FieldCase{"dur_negative", {{"dur", -5}}, "duration_min", -5},
        FieldCase{"date_empty", {{"date", ""}, {"due_date", "2025-03-08"}}, "due_date", ""},
        FieldCase{
            "date_falls_back", {{"date", 5}, {"due_date", "2025-03-08"}}, "due_date", "2025-03-08"},
        FieldCase{"date_none", {{"date", "<absent>"}}, "due_date", nullptr},
        FieldCase{
            "done_from_completed", {{"done", "<absent>"}, {"completed", true}}, "completed", true},
        FieldCase{
            "done_completed_at", {{"done", "<absent>"}, {"completed", true}}, "completed_at", kNow},
        FieldCase{"not_done_no_completed_at", {{"done", "yes"}}, "completed_at", "<absent>"},
        FieldCase{"prio_text", {{"prio", "true"}}, "priority", 0},
        FieldCase{"person_object", {{"person", {{"n", 1}}}}, "assignee_name", nullptr},
        FieldCase{"title_missing", {{"title", "<absent>"}}, "title", ""},
        FieldCase{"title_cut", {{"title", arabic(600)}}, "title", arabic(500)},
        FieldCase{
            "meta_defaults",
            {{"cal", "<absent>"}, {"person", "<absent>"}, {"project", 3}, {"subs", "<absent>"}},
            "notes",
            R"(lumra-desktop:{"cal":"","person":null,"project":"","subs":[]})"},
        FieldCase{
            "meta_any_subs",
            {{"subs", {{"z", 1}, {"a", {true}}}}},
            "notes",
            R"(lumra-desktop:{"cal":"","person":null,"project":"عمل","subs":{"a":[true],"z":1}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// Same "<absent>" convention as page_task, for a meeting whose time is 09:30 to 10:00.
json page_meeting(json extra) {
  json m = {{"id", "meet-0001"}, {"title", "مراجعة"}, {"date", "2025-03-07"}, {"start", "09:30"},
            {"end", "10:00"},    {"src", "google"},   {"who", "فريق"}};
  for (auto& [k, v] : extra.items()) {
    if (v.is_string() && v == "<absent>")
      m.erase(k);
    else
      m[k] = v;
  }
  return m;
}

// Expected starts_at and ends_at for one page meeting at the given offset. A null field means no
// stamp can be built.
struct MeetingCase {
  const char* name;
  json extra;
  std::int32_t offset;
  json starts_at;
  json ends_at;
  const char* src;
};

class MeetingRecord : public ::testing::TestWithParam<MeetingCase> {};

// Compares through operator[] on a non-const json, which adds a missing key as null. That is why a
// null expectation also covers an absent field.
TEST_P(MeetingRecord, Builds) {
  const MeetingCase& c = GetParam();
  json r = cloud_meeting_from_page(page_meeting(c.extra), nullptr, kNow, c.offset);
  EXPECT_EQ(r["starts_at"], c.starts_at);
  EXPECT_EQ(r["ends_at"], c.ends_at);
  EXPECT_EQ(r["calendar_source"], c.src);
}

// A missing start reads as 09:00, but an empty start or a bad date sends now as starts_at. A bad
// date or an end that is not a time gives a null ends_at. Only the exact lower-case sources shown
// are kept; "Google" becomes "other".
INSTANTIATE_TEST_SUITE_P(
    Meetings, MeetingRecord,
    ::testing::Values(
        MeetingCase{
            "east", {}, 10800, "2025-03-07T09:30:00+03:00", "2025-03-07T10:00:00+03:00", "google"},
        MeetingCase{
            "west", {}, -18000, "2025-03-07T09:30:00-05:00", "2025-03-07T10:00:00-05:00", "google"},
        MeetingCase{"no_start",
                    {{"start", "<absent>"}},
                    0,
                    "2025-03-07T09:00:00Z",
                    "2025-03-07T10:00:00Z",
                    "google"},
        MeetingCase{"empty_start", {{"start", ""}}, 0, kNow, "2025-03-07T10:00:00Z", "google"},
        MeetingCase{"bad_date", {{"date", "7/3/2025"}}, 0, kNow, nullptr, "google"},
        MeetingCase{"short_end", {{"end", "10"}}, 0, "2025-03-07T09:30:00Z", nullptr, "google"},
        MeetingCase{"capital_src",
                    {{"src", "Google"}},
                    0,
                    "2025-03-07T09:30:00Z",
                    "2025-03-07T10:00:00Z",
                    "other"},
        MeetingCase{"icloud",
                    {{"src", "icloud"}},
                    0,
                    "2025-03-07T09:30:00Z",
                    "2025-03-07T10:00:00Z",
                    "icloud"}),
    [](const auto& info) { return std::string(info.param.name); });

// Meeting titles are cut to 300 characters, and a missing who becomes "" in notes. base_version
// and workspace_id are copied from the cached record only when version is a number and
// workspace_id is a string; the last part swaps those types to show they are then left out.
TEST(MeetingRecordFields, TitleCutAndMeta) {
  json r = cloud_meeting_from_page(page_meeting({{"title", arabic(301)}, {"who", "<absent>"}}),
                                   nullptr, kNow, 0);
  EXPECT_EQ(r["title"], arabic(300));
  EXPECT_EQ(r["notes"], R"(lumra-desktop:{"who":""})");
  EXPECT_FALSE(r.contains("base_version"));
  json cached = {{"id", "meet-0001"}, {"version", 7}, {"workspace_id", "w1"}};
  r = cloud_meeting_from_page(page_meeting({}), &cached, kNow, 0);
  EXPECT_EQ(r["base_version"], 7);
  EXPECT_EQ(r["workspace_id"], "w1");
  cached = {{"id", "meet-0001"}, {"version", "7"}, {"workspace_id", 1}};
  r = cloud_meeting_from_page(page_meeting({}), &cached, kNow, 0);
  EXPECT_FALSE(r.contains("base_version"));
  EXPECT_FALSE(r.contains("workspace_id"));
}

// --- map_local_changes -----------------------------------------------------------------------

json tasks_arg(std::vector<json> tasks) {
  // Wraps a page list the way the desktop sends it. "day" is passed along but the tests do not
  // depend on it.
  return json{{"day", "2025-03-07"}, {"tasks", tasks}};
}
json meetings_arg(std::vector<json> meetings) {
  return json{{"day", "2025-03-07"}, {"meetings", meetings}};
}

// Lists ids in batch order, with "(del)" marking deletion records, so order and kind are checked
// in one comparison.
std::vector<std::string> batch_ids(const std::vector<json>& list) {
  std::vector<std::string> out;
  for (const auto& r : list)
    out.push_back(r["id"].get<std::string>() + (r.contains("deleted_at") ? "(del)" : ""));
  return out;
}

// Each test starts with three tasks on the shown day and one task on another day. The SetUp
// snapshot records only the three as shown, so only they can be deleted.
class MapLocalChanges : public ::testing::Test {
 protected:
  // A mirror seeded with three tasks the web client was shown, as the server sends them.
  void SetUp() override {
    // Built from page_task, so each cached record equals the record a later unchanged page task
    // would build, apart from the server fields added below.
    for (const char* id : {"task-0001", "task-0002", "task-0003"}) {
      json server = build(page_task({{"id", id}}));
      server["version"] = 3;
      server["workspace_id"] = "w1";
      server["priority"] = json::parse("0");  // unsigned from the parser: still equal to 0
      cache.tasks.emplace_back(server);
    }
    // A different due date keeps this record out of the snapshot. The ASSERT below checks that.
    cache.tasks.emplace_back(json{{"id", "hidden-01"}, {"due_date", "2025-01-01"}});
    build_snapshot(cache, "2025-03-07", 0);
    ASSERT_EQ(cache.shown_task_ids.size(), 3u);
  }

  // map_local_changes uses offset 0 and the kNow clock here. The default account is long enough to
  // allow a theme patch.
  SyncBatch map(std::optional<json> tasks, std::optional<json> meetings = std::nullopt,
                std::optional<json> settings = std::nullopt,
                std::optional<std::string> account = std::string("acct-123456")) {
    return map_local_changes(cache, tasks, meetings, settings, kNow, 0, account);
  }

  CloudCache cache;
};

// The server fields version and workspace_id are not compared, so identical page tasks produce an
// empty batch.
TEST_F(MapLocalChanges, UnchangedTasksAreNotSent) {
  SyncBatch batch =
      map(tasks_arg({page_task({{"id", "task-0001"}}), page_task({{"id", "task-0002"}}),
                     page_task({{"id", "task-0003"}})}));
  EXPECT_TRUE(batch.empty());
}

// The cached record differs in labels, source, assignee_name and sort_order, yet task-0001 is not
// sent. task-0003's fractional dur falls back to duration_min 45 and matches too. Only task-0002
// changes, through cal inside notes.
TEST_F(MapLocalChanges, OnlyComparisonKeysMakeAChange) {
  json first = cache.tasks[0].value();
  first["labels"] = {"x"};
  first["source"] = "web";
  first["assignee_name"] = "someone";
  first["sort_order"] = 9;
  cache.tasks[0] = CloudRecord(first);
  SyncBatch batch = map(
      tasks_arg({page_task({{"id", "task-0001"}}), page_task({{"id", "task-0002"}, {"cal", "c"}}),
                 page_task({{"id", "task-0003"}, {"dur", 45.0}, {"duration_min", 45}})}));
  EXPECT_EQ(batch_ids(batch.tasks), std::vector<std::string>{"task-0002"});  // cal is in notes
  // A change takes its base_version and workspace_id from the cached record with the same id.
  EXPECT_EQ(batch.tasks[0]["base_version"], 3);
  EXPECT_EQ(batch.tasks[0]["workspace_id"], "w1");
}

// Unlike the unsigned 0 in SetUp, a cached 45.0 against a built 45 counts as a change.
TEST_F(MapLocalChanges, IntegerAndFractionalDiffer) {
  json first = cache.tasks[0].value();
  first["duration_min"] = 45.0;
  cache.tasks[0] = CloudRecord(first);
  SyncBatch batch =
      map(tasks_arg({page_task({{"id", "task-0001"}}), page_task({{"id", "task-0002"}}),
                     page_task({{"id", "task-0003"}})}));
  EXPECT_EQ(batch_ids(batch.tasks), std::vector<std::string>{"task-0001"});
}

// Changes come first, in page order, including the new "n1" mapped to "desktop-n1". Deletions
// follow, in shown-id order, for shown ids missing from the page.
TEST_F(MapLocalChanges, DeletionsFollowChangesAndKeepTheMirrorRecord) {
  SyncBatch batch = map(
      tasks_arg({page_task({{"id", "task-0002"}, {"title", "جديد"}}), page_task({{"id", "n1"}})}));
  EXPECT_EQ(batch_ids(batch.tasks), (std::vector<std::string>{"task-0002", "desktop-n1",
                                                              "task-0001(del)", "task-0003(del)"}));
  // The deletion is the cached record with deleted_at and client_updated_at set to now, so it
  // keeps version 3.
  const json& del = batch.tasks[2];
  EXPECT_EQ(del["deleted_at"], kNow);
  EXPECT_EQ(del["client_updated_at"], kNow);
  EXPECT_EQ(del["version"], 3);  // a copy of the cached record
  // The shown ids are replaced by the page's ids, so a later call compares against this list.
  EXPECT_EQ(cache.shown_task_ids, (std::vector<std::string>{"task-0002", "desktop-n1"}));
  // The deleted task stays in the mirror; the changed one and the new one are upserted.
  ASSERT_EQ(cache.tasks.size(), 5u);
  EXPECT_FALSE(cache.tasks[0].value().contains("deleted_at"));
  EXPECT_EQ(cache.tasks[1].value()["title"], "جديد");
  EXPECT_EQ(cache.tasks[4].id(), "desktop-n1");
  // Sent again unchanged: nothing.
  EXPECT_TRUE(map(tasks_arg({page_task({{"id", "task-0002"}, {"title", "جديد"}}),
                             page_task({{"id", "n1"}})}))
                  .empty());
}

// An object without a "tasks" list, a string, a number, a non-list "tasks" and an empty list all
// mean "no tasks shown". Each deletes the three seeded tasks and clears the shown ids.
TEST_F(MapLocalChanges, EveryNonListArgumentMeansAnEmptyPageList) {
  for (const json& arg :
       {json{{"day", "x"}}, json("text"), json(5), json{{"tasks", {{"a", 1}}}}, tasks_arg({})}) {
    // Resets and reseeds each time, because the previous pass cleared the shown ids.
    cache = CloudCache{};
    SetUp();
    SyncBatch batch = map(arg);
    EXPECT_EQ(batch_ids(batch.tasks),
              (std::vector<std::string>{"task-0001(del)", "task-0002(del)", "task-0003(del)"}))
        << arg.dump();
    EXPECT_TRUE(cache.shown_task_ids.empty());
  }
}

// Unlike the non-list cases above, a missing or null tasks argument skips task mapping entirely.
// No deletions are made and the shown ids stay as they are.
TEST_F(MapLocalChanges, AbsentOrNullTasksTouchNothing) {
  for (const std::optional<json>& arg :
       {std::optional<json>(), std::optional<json>(json(nullptr))}) {
    SyncBatch batch = map(arg, meetings_arg({}));
    EXPECT_TRUE(batch.tasks.empty());
    EXPECT_EQ(cache.shown_task_ids.size(), 3u);
  }
}

// task-0001 is still a shown id but has no mirror record. With no record to copy, no deletion is
// built for it.
TEST_F(MapLocalChanges, ShownIdNoLongerInTheMirrorSendsNothing) {
  cache.tasks.erase(cache.tasks.begin());
  SyncBatch batch =
      map(tasks_arg({page_task({{"id", "task-0002"}}), page_task({{"id", "task-0003"}})}));
  EXPECT_TRUE(batch.tasks.empty());
}

// With no shown ids, nothing can be deleted. The second call still records task-0001 as shown, so
// the third call deletes it.
TEST_F(MapLocalChanges, EmptyShownIdsSendNoDeletionsButAreRecorded) {
  cache.shown_task_ids.clear();
  EXPECT_TRUE(map(tasks_arg({})).empty());
  EXPECT_TRUE(map(tasks_arg({page_task({{"id", "task-0001"}})})).empty());
  EXPECT_EQ(batch_ids(map(tasks_arg({})).tasks), std::vector<std::string>{"task-0001(del)"});
}

// A missing id and the number 12 both map to "desktop-". Each page task is compared with the
// mirror record as it stands after the previous one was upserted.
TEST_F(MapLocalChanges, TwoTasksWithoutIdsShareOneCloudId) {
  json a = page_task({{"id", "<absent>"}, {"title", "أ"}});
  json b = page_task({{"id", 12}, {"title", "أ"}});
  SyncBatch batch = map(tasks_arg({a, b}));
  EXPECT_EQ(batch_ids(batch.tasks).front(), "desktop-");
  // Both map to the same id, so the shown list holds "desktop-" twice.
  EXPECT_EQ(std::count(cache.shown_task_ids.begin(), cache.shown_task_ids.end(), "desktop-"), 2);
  // The second equals the record built for the first: only one is sent (plus the deletions).
  EXPECT_EQ(batch.tasks.size(), 4u);
  // Clearing the shown ids stops the three seeded tasks from being deleted again. Only the shared
  // id is then compared.
  b["title"] = "ب";
  cache.shown_task_ids.clear();
  batch = map(tasks_arg({a, b}));
  // a equals the stored record; b differs from it and replaces it.
  EXPECT_EQ(batch_ids(batch.tasks), std::vector<std::string>{"desktop-"});
  EXPECT_EQ(batch.tasks[0]["title"], "ب");
  // The mirror now holds b's record. a differs from it and is upserted, and then b differs from a.
  batch = map(tasks_arg({a, b}));
  // Now each differs from the one stored before it.
  EXPECT_EQ(batch_ids(batch.tasks), (std::vector<std::string>{"desktop-", "desktop-"}));
}

// The first batch is the done task plus the deletions of task-0002 and task-0003. The second call,
// with a later clock, sends a fresh completed_at rather than the stored one.
TEST_F(MapLocalChanges, DoneTaskSentAgainGetsANewCompletedAt) {
  SyncBatch first = map(tasks_arg({page_task({{"id", "task-0001"}, {"done", true}})}));
  ASSERT_EQ(first.tasks.size(), 3u);
  EXPECT_EQ(first.tasks[0]["completed_at"], kNow);
  SyncBatch second = map_local_changes(
      cache, tasks_arg({page_task({{"id", "task-0001"}, {"done", true}, {"title", "x"}})}),
      std::nullopt, std::nullopt, "2025-03-07T07:00:00.000Z", 0, std::nullopt);
  ASSERT_EQ(second.tasks.size(), 1u);
  EXPECT_EQ(second.tasks[0]["completed_at"], "2025-03-07T07:00:00.000Z");
}

// Meetings use their own shown-id list, ordered by start time. meet-0002 at 08:00 comes before
// meet-0001 at 09:30.
TEST_F(MapLocalChanges, MeetingsWithTheirOwnShownIds) {
  cache.meetings.emplace_back(cloud_meeting_from_page(page_meeting({}), nullptr, kNow, 10800));
  cache.meetings.emplace_back(cloud_meeting_from_page(
      page_meeting({{"id", "meet-0002"}, {"start", "08:00"}}), nullptr, kNow, 10800));
  build_snapshot(cache, "2025-03-07", 10800);
  ASSERT_EQ(cache.shown_meeting_ids, (std::vector<std::string>{"meet-0002", "meet-0001"}));
  // Only meet-0001 is on the page. It equals its record at +03:00, so meet-0002 is the only entry:
  // a deletion.
  SyncBatch batch = map_local_changes(cache, std::nullopt, meetings_arg({page_meeting({})}),
                                      std::nullopt, kNow, 10800, std::nullopt);
  EXPECT_EQ(batch_ids(batch.meetings), std::vector<std::string>{"meet-0002(del)"});
  EXPECT_EQ(cache.shown_task_ids.size(), 3u);  // tasks absent: untouched
  // The same meeting read at another offset is a different start: sent.
  batch = map_local_changes(cache, std::nullopt, meetings_arg({page_meeting({})}), std::nullopt,
                            kNow, 0, std::nullopt);
  EXPECT_EQ(batch_ids(batch.meetings), std::vector<std::string>{"meet-0001"});
}

// Whether map_local_changes builds a profile patch from a settings object, an account id and the
// mirror's cached profile.
struct ThemeCase {
  const char* name;
  json settings;
  std::optional<std::string> account;
  std::optional<json> cached_profile;
  bool patch;
};

class ThemePatch : public ::testing::TestWithParam<ThemeCase> {};

// A fresh mirror is used, so no tasks or meetings are involved and only the profile decision is
// tested.
TEST_P(ThemePatch, Decides) {
  const ThemeCase& c = GetParam();
  CloudCache cache;
  cache.profile = c.cached_profile;
  SyncBatch batch =
      map_local_changes(cache, std::nullopt, std::nullopt, c.settings, kNow, 0, c.account);
  ASSERT_EQ(batch.profile.has_value(), c.patch);
  if (c.patch) {
    // The patch is exactly client_updated_at, id and theme. The id is the account, and the keys
    // are in sorted order.
    EXPECT_EQ(batch.profile->dump(), R"({"client_updated_at":")" + kNow + R"(","id":")" +
                                         *c.account + R"(","theme":")" +
                                         c.settings["theme"].get<std::string>() + "\"}");
    EXPECT_EQ(cache.profile, c.cached_profile);  // the mirror's profile is not changed
  }
}

// A patch needs a settings object and a long enough account. "acct-12" is too short, while
// "acct-1234" is enough. The theme must not be "system" and must differ from the cached theme; no
// cached profile counts as different.
INSTANTIATE_TEST_SUITE_P(
    Themes, ThemePatch,
    ::testing::Values(
        ThemeCase{"changed", {{"theme", "light"}}, "acct-1234", json{{"theme", "dark"}}, true},
        ThemeCase{"no_profile", {{"theme", "auto"}}, "acct-1234", std::nullopt, true},
        ThemeCase{"short_account", {{"theme", "light"}}, "acct-12", json{{"theme", "dark"}}, false},
        ThemeCase{"no_account", {{"theme", "light"}}, std::nullopt, json{{"theme", "dark"}}, false},
        ThemeCase{"system", {{"theme", "system"}}, "acct-1234", json{{"theme", "dark"}}, false},
        ThemeCase{"same", {{"theme", "light"}}, "acct-1234", json{{"theme", "light"}}, false},
        ThemeCase{"not_object", json::array({"light"}), "acct-1234", std::nullopt, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Nests 2000 arrays to build a very deep value for subs and person, along with a 1 MiB title and
// an id that is 65536 spaces before one letter.
TEST(MapLocalChangesInput, HugeAndDeepValuesDoNotBreakIt) {
  CloudCache cache;
  json deep = json::array();
  for (int i = 0; i < 2000; ++i) {
    json next = json::array();
    next.push_back(std::move(deep));
    deep = std::move(next);
  }
  json task = page_task({{"subs", deep},
                         {"person", deep},
                         {"title", std::string(1 << 20, 'a')},
                         {"id", std::string(1 << 16, ' ') + "x"}});
  SyncBatch batch =
      map_local_changes(cache, tasks_arg({task}), json(nullptr), json("x"), kNow, 0, std::nullopt);
  ASSERT_EQ(batch.tasks.size(), 1u);
  EXPECT_EQ(batch.tasks[0]["title"].get<std::string>().size(), 500u);
  // Trimming leaves "x", which is short enough to be prefixed.
  EXPECT_EQ(batch.tasks[0]["id"], "desktop-x");
  // A value nested too deeply to carry is sent as its default.
  EXPECT_EQ(batch.tasks[0]["notes"],
            R"(lumra-desktop:{"cal":"","person":null,"project":"عمل","subs":[]})");
}

}  // namespace
}  // namespace lumra::cloud
