/*
 * Pins down the sync exchange as seen from its replies: how a pull session and the push reader
 * turn a status and body into success, a paging decision or an error text, how pulled pages merge
 * into a CloudCache mirror, and how push bodies and request URLs are built. A PullSession is made
 * over a mirror and fed replies through take_reply; next_cursor is an earlier look at the same
 * reply so the next request can go out before the page is applied, and both must agree. Expected
 * texts come from the text:: constants, apart from error strings the server itself sends.
 */
#include "cloud/sync_protocol.h"

#include <gtest/gtest.h>

#include "unit/cloud/records.h"
#include "state/http_configs.h"

namespace lumra::cloud {

using state::CloudCache;

namespace {

using nlohmann::json;

// Only status and body are set; the rest of base::Response keeps its defaults.
base::Response reply(long status, std::string body) {
  base::Response r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// The failure table of both exchanges, reply by reply.
struct ReplyCase {
  const char* name;
  long status;
  const char* body;
  std::optional<std::string> pull_error;  // none: the pull goes on or ends with success
  std::optional<std::string> push_error;  // none: the push succeeds
};

class ReplyTable : public ::testing::TestWithParam<ReplyCase> {};

// The same reply goes to a fresh pull session and to take_push_reply, so each row checks both
// readers; a pull success may mean more pages or the end, so only has_value is checked here.
TEST_P(ReplyTable, PullAndPush) {
  const ReplyCase& c = GetParam();
  CloudCache mirror;
  PullSession session(mirror);
  auto pulled = session.take_reply(reply(c.status, c.body));
  if (c.pull_error) {
    ASSERT_FALSE(pulled.has_value());
    EXPECT_EQ(pulled.error(), *c.pull_error);
  } else {
    EXPECT_TRUE(pulled.has_value()) << pulled.error();
  }
  auto pushed = take_push_reply(reply(c.status, c.body));
  if (c.push_error) {
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(pushed.error(), *c.push_error);
  } else {
    EXPECT_TRUE(pushed.has_value()) << pushed.error();
  }
}

const std::string kNotUnderstood = text::kNotUnderstood;
const std::string kExpired = text::kSessionExpired;
// 200 nested empty arrays: well-formed JSON that both readers are expected to refuse as not
// understood, as row too_deep shows.
const std::string kDeep = std::string(200, '[') + std::string(200, ']');

// A body that is not JSON, empty included, gives kNotUnderstood whatever the status; a JSON 401
// gives kExpired; a string error member is passed on as is, even when empty; any other failure
// gives the pull or push fallback. A 200 whose JSON is an array or a string still succeeds, and
// only a non-empty rejected array fails, and only the push.
INSTANTIATE_TEST_SUITE_P(
    Failures, ReplyTable,
    ::testing::Values(
        ReplyCase{"ok", 200, R"({"changes":{}})", std::nullopt, std::nullopt},
        ReplyCase{"no_content", 204, "", kNotUnderstood, kNotUnderstood},
        ReplyCase{"html_401", 401, "<html>login</html>", kNotUnderstood, kNotUnderstood},
        ReplyCase{"json_401", 401, R"({"error":"x"})", kExpired, kExpired},
        ReplyCase{"error_string_500", 500, R"({"error":"الخادم مشغول"})", "الخادم مشغول",
                  "الخادم مشغول"},
        ReplyCase{"error_number_500", 500, R"({"error":5})", std::string(text::kPullFailed),
                  std::string(text::kPushFailed)},
        ReplyCase{"no_error_503", 503, "[]", std::string(text::kPullFailed),
                  std::string(text::kPushFailed)},
        ReplyCase{"empty_error", 500, R"({"error":""})", "", ""},
        ReplyCase{"redirect", 302, R"({})", std::string(text::kPullFailed),
                  std::string(text::kPushFailed)},
        ReplyCase{"not_json_200", 200, "{\"changes\":", kNotUnderstood, kNotUnderstood},
        ReplyCase{"array_200", 200, "[1,2]", std::nullopt, std::nullopt},
        ReplyCase{"string_200", 200, "\"x\"", std::nullopt, std::nullopt},
        ReplyCase{"rejected_one", 200, R"({"rejected":[{"id":"a"}]})", std::nullopt,
                  std::string(text::kRejected)},
        ReplyCase{"rejected_empty", 200, R"({"rejected":[]})", std::nullopt, std::nullopt},
        ReplyCase{"rejected_object", 200, R"({"rejected":{"a":1}})", std::nullopt, std::nullopt},
        ReplyCase{"too_deep", 200, kDeep.c_str(), kNotUnderstood, kNotUnderstood}),
    [](const auto& info) { return std::string(info.param.name); });

struct PagingCase {
  const char* name;
  const char* body;
  bool more;
};

class PagingRules : public ::testing::TestWithParam<PagingCase> {};

// When next_cursor yields a cursor, it must be the same one take_reply then stores in the session.
TEST_P(PagingRules, StopOrGoOn) {
  CloudCache mirror;
  PullSession session(mirror);
  // The quick look that lets the next request go out early reads the rules the same way.
  auto next = session.next_cursor(reply(200, GetParam().body));
  auto more = session.take_reply(reply(200, GetParam().body));
  ASSERT_TRUE(more.has_value());
  EXPECT_EQ(*more, GetParam().more);
  EXPECT_EQ(next.has_value(), GetParam().more);
  if (next) {
    EXPECT_EQ(next, session.cursor());
  }
}

// Going on needs hasMore to be the JSON literal true and cursor to be a string: the string "true",
// the number 1, and a missing or numeric cursor all stop. An empty cursor string still counts as
// more.
INSTANTIATE_TEST_SUITE_P(
    Replies, PagingRules,
    ::testing::Values(PagingCase{"more", R"({"hasMore":true,"cursor":"c1"})", true},
                      PagingCase{"no_has_more", R"({"cursor":"c1"})", false},
                      PagingCase{"has_more_false", R"({"hasMore":false,"cursor":"c1"})", false},
                      PagingCase{"has_more_text", R"({"hasMore":"true","cursor":"c1"})", false},
                      PagingCase{"has_more_one", R"({"hasMore":1,"cursor":"c1"})", false},
                      PagingCase{"no_cursor", R"({"hasMore":true})", false},
                      PagingCase{"numeric_cursor", R"({"hasMore":true,"cursor":7})", false},
                      PagingCase{"no_changes_more", R"({"hasMore":true,"cursor":""})", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Once the first reply has stored c, a later reply naming c again stops both the early look and
// the full reading, so the pull ends instead of asking for c a second time.
TEST(PullSession, SameCursorTwiceStops) {
  CloudCache mirror;
  PullSession session(mirror);
  EXPECT_EQ(session.take_reply(reply(200, R"({"hasMore":true,"cursor":"c"})")), true);
  EXPECT_EQ(session.cursor(), "c");
  EXPECT_FALSE(session.next_cursor(reply(200, R"({"hasMore":true,"cursor":"c"})")));
  EXPECT_EQ(session.take_reply(reply(200, R"({"hasMore":true,"cursor":"c"})")), false);
}

// A failure status ends the pull whatever the body announces: no request goes out early.
TEST(PullSession, NoNextCursorFromAFailure) {
  CloudCache mirror;
  PullSession session(mirror);
  // Each status is tried on the same session; with status 200 this body would mean more pages.
  for (long status : {401L, 302L, 500L}) {
    auto failed = reply(status, R"({"hasMore":true,"cursor":"c","error":"x"})");
    EXPECT_FALSE(session.next_cursor(failed)) << status;
    EXPECT_FALSE(session.take_reply(failed)) << status;
  }
}

// The old task is gone afterwards, so the session is expected to rebuild the lists from the pulled
// pages rather than add to them, while fields that are not records are left alone.
TEST(PullSession, StartsFromAnEmptyMirrorAndMergesPages) {
  CloudCache mirror;
  mirror.tasks = records({{{"id", "old"}}});
  mirror.profile = json{{"theme", "dark"}};
  mirror.shown_task_ids = {"old"};
  mirror.focus_left = 5;
  {
    PullSession session(mirror);
    // Page one: t1 and t2 are kept, while the empty id, the numeric id and the id-less task are
    // dropped; meetings, focusSessions and profile are taken as well.
    ASSERT_TRUE(session.take_reply(reply(200, R"({"changes":{
      "tasks":[{"id":"t1","v":1},{"id":"t2"},{"id":""},{"id":3},{"title":"no id"}],
      "meetings":[{"id":"m1"}],"focusSessions":[{"id":"f1"}],"profile":{"theme":"light"}},
      "hasMore":true,"cursor":"p1"})")));
    // Page two: the string deleted_at removes t1, t2 is replaced in place, and t3 with a null
    // deleted_at is kept. A meetings member that is not a list and a profile that is not an object
    // leave page one's values.
    ASSERT_TRUE(session.take_reply(reply(200, R"({"changes":{
      "tasks":[{"id":"t1","deleted_at":"2025-01-01T00:00:00.000Z"},{"id":"t2","v":2},{"id":"t3","deleted_at":null}],
      "meetings":"not a list","profile":["ignored"]}})")));
    // The checks below run only after finish and after the session has left its scope.
    session.finish();
  }
  EXPECT_EQ(values(mirror.tasks),
            (std::vector<json>{{{"id", "t2"}, {"v", 2}}, {{"id", "t3"}, {"deleted_at", nullptr}}}));
  EXPECT_EQ(values(mirror.meetings), (std::vector<json>{{{"id", "m1"}}}));
  EXPECT_EQ(values(mirror.focus_sessions), (std::vector<json>{{{"id", "f1"}}}));
  EXPECT_EQ(mirror.profile, json({{"theme", "light"}}));  // a later page without a profile keeps it
  // Shown ids and focus fields are not the pull's business.
  EXPECT_EQ(mirror.shown_task_ids, std::vector<std::string>{"old"});
  EXPECT_EQ(mirror.focus_left, 5);
}

// Null, a string, an array, and an object whose members have the wrong types each leave tasks and
// profile as they were; only then does a proper object apply, deleting a and adding b.
TEST(ApplyPulledChanges, MissingOrMistypedMembersApplyNothing) {
  CloudCache mirror;
  mirror.tasks = records({{{"id", "a"}}});
  mirror.profile = json{{"theme", "dark"}};
  for (const json& changes :
       {json(nullptr), json("x"), json::array(), json{{"tasks", 1}, {"profile", "light"}}})
    apply_pulled_changes(mirror, changes);
  EXPECT_EQ(mirror.tasks.size(), 1u);
  EXPECT_EQ(mirror.profile, json({{"theme", "dark"}}));
  apply_pulled_changes(mirror,
                       json::parse(R"({"tasks":[{"id":"a","deleted_at":"x"},{"id":"b"}]})"));
  EXPECT_EQ(values(mirror.tasks), (std::vector<json>{{{"id", "b"}}}));
}

// last_pull holds an engaged optional (an epoch time point); clearing must keep it engaged, like
// the shown ids and the focus flag, while the three lists empty and profile is reset.
TEST(ClearCloudRecords, KeepsShownIdsFocusAndLastPull) {
  CloudCache mirror;
  mirror.tasks = records({{{"id", "a"}}});
  mirror.meetings = records({{{"id", "m"}}});
  mirror.focus_sessions = records({{{"id", "f"}}});
  mirror.profile = json::object();
  mirror.shown_meeting_ids = {"m"};
  mirror.focus_running = true;
  mirror.last_pull = std::chrono::steady_clock::time_point{};
  clear_cloud_records(mirror);
  EXPECT_TRUE(mirror.tasks.empty() && mirror.meetings.empty() && mirror.focus_sessions.empty());
  EXPECT_FALSE(mirror.profile);
  EXPECT_EQ(mirror.shown_meeting_ids.size(), 1u);
  EXPECT_TRUE(mirror.focus_running);
  EXPECT_TRUE(mirror.last_pull);
}

// nlohmann::json keeps object keys sorted, so focusSessions comes before tasks and a record's keys
// come out as a, b, id; meetings is left out because it is empty.
TEST(BuildSyncBody, OnlyNonEmptyListsInByteOrder) {
  SyncBatch batch;
  batch.tasks = {{{"id", "t"}, {"b", 1}, {"a", 2}}};
  batch.focus_sessions = {{{"id", "f"}}};
  EXPECT_EQ(build_sync_body(batch).dump(),
            R"({"changes":{"focusSessions":[{"id":"f"}],"tasks":[{"a":2,"b":1,"id":"t"}]}})");

  // A batch holding only a profile is not empty and sends just that member; a default batch is
  // empty.
  SyncBatch profile_only;
  profile_only.profile = json{{"theme", "dark"}};
  EXPECT_FALSE(profile_only.empty());
  EXPECT_EQ(build_sync_body(profile_only).dump(), R"({"changes":{"profile":{"theme":"dark"}}})");
  EXPECT_TRUE(SyncBatch{}.empty());
}

// Without a cursor only limit=200 is added. The cursor is form-encoded: a space becomes +, the
// characters & = / are percent-escaped, é becomes its two UTF-8 bytes %C3%A9, the characters * - .
// _ stay, and ~ becomes %7E.
TEST(SyncUrl, LimitThenFormEncodedCursor) {
  EXPECT_EQ(sync_url("https://api.example", std::nullopt),
            "https://api.example/api/v1/sync?limit=200");
  EXPECT_EQ(sync_url("https://api.example", std::string("a b&c=d/é*-._~")),
            "https://api.example/api/v1/sync?limit=200&cursor=a+b%26c%3Dd%2F%C3%A9*-._%7E");
}

// Any string error wins, the empty one included; a null error, or a body that is not an object,
// gives the fallback.
TEST(ServerErrorText, ErrorStringElseFallback) {
  EXPECT_EQ(server_error_text(json{{"error", "x"}}, "f"), "x");
  EXPECT_EQ(server_error_text(json{{"error", ""}}, "f"), "");
  EXPECT_EQ(server_error_text(json{{"error", nullptr}}, "f"), "f");
  EXPECT_EQ(server_error_text(json::array({"error"}), "f"), "f");
}

// Port 1 on loopback is expected to refuse a connection, so a success here shows the empty batch
// returned before any request.
TEST(PushChanges, EmptyBatchSendsNothing) {
  // An origin that can't be reached proves that no request was tried.
  base::HttpClient client(lumra::state::shared_client_config());
  EXPECT_TRUE(push_changes(client, "https://127.0.0.1:1", "lmr_x", SyncBatch{}).has_value());
}

}  // namespace
}  // namespace lumra::cloud
