// The sync protocol against the stand-in planner over real HTTPS on loopback.
#include <gtest/gtest.h>

#include "integration/cloud/sync_fixture.h"
#include "cloud/sync_protocol.h"
#include "state/http_configs.h"

namespace lumra::cloud {

using state::CloudCache;
using state::CloudRecord;

namespace {

using nlohmann::json;
using testing::kToken;

// These tests call pull_changes and push_changes directly, with no commands or app state in
// between, using a client built from the shared configuration.
class SyncProtocol : public testing::StandInTest {
 protected:
  // The token defaults to kToken. Tests pass other tokens to check how expiry is reported.
  std::expected<void, std::string> pull(CloudCache& mirror, const char* token = kToken) {
    return pull_changes(client, server().api_origin(), token, mirror);
  }
  std::expected<void, std::string> push(const SyncBatch& batch, const char* token = kToken) {
    return push_changes(client, server().api_origin(), token, batch);
  }
  base::HttpClient client{lumra::state::shared_client_config()};
};

// With 450 tasks and pages of 200, the pull takes three requests, following cursors 200 and 400.
// The "stale" record held beforehand is gone afterwards, so a pull replaces the mirror's records
// rather than merging into them.
TEST_F(SyncProtocol, PullFollowsCursorsFromTheStart) {
  seed({{"generate", {{"tasks", 450}, {"meetings", 3}, {"day", "2025-03-07"}}},
        {"profile", {{"theme", "dark"}}}});
  CloudCache mirror;
  mirror.tasks = {CloudRecord(json{{"id", "stale"}})};
  ASSERT_TRUE(pull(mirror));
  EXPECT_EQ(mirror.tasks.size(), 450u);
  EXPECT_EQ(mirror.tasks.front().id(), "task-000001");
  EXPECT_EQ(mirror.tasks.back().id(), "task-000450");
  EXPECT_EQ(mirror.meetings.size(), 3u);
  EXPECT_EQ(mirror.profile, json({{"theme", "dark"}}));

  auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0]["query"], "limit=200");
  EXPECT_EQ(log[1]["query"], "limit=200&cursor=200");
  EXPECT_EQ(log[2]["query"], "limit=200&cursor=400");
  for (const auto& r : log) {
    EXPECT_EQ(r["path"], "/api/v1/sync");
    EXPECT_EQ(r["authorization"], std::string("Bearer ") + kToken);
  }
  // Every pull reads from the beginning again.
  ASSERT_TRUE(pull(mirror));
  // The fourth request carries no cursor, so a second pull starts again from the first page.
  EXPECT_EQ(requests()[3]["query"], "limit=200");
}

// A pushed record that carries deleted_at becomes a tombstone, and the next pull leaves it out of
// the mirror.
TEST_F(SyncProtocol, TombstonesRemoveRecords) {
  seed({{"tasks", {{{"id", "task-aaaa"}}, {{"id", "task-bbbb"}}}}});
  SyncBatch batch;
  batch.tasks = {{{"id", "task-aaaa"}, {"deleted_at", "2025-03-07T06:00:00.000Z"}}};
  ASSERT_TRUE(push(batch));
  CloudCache mirror;
  ASSERT_TRUE(pull(mirror));
  ASSERT_EQ(mirror.tasks.size(), 1u);
  EXPECT_EQ(mirror.tasks[0].id(), "task-bbbb");
}

// With page_size 2, the 62 tasks take 31 pages. The pull stops after 30 requests holding 30 × 2 =
// 60 tasks and still reports success.
TEST_F(SyncProtocol, ThirtyRequestsAtMost) {
  ASSERT_TRUE(control("options", {{"page_size", 2}}));
  seed({{"generate", {{"tasks", 62}, {"day", "2025-03-07"}}}});  // 31 pages
  CloudCache mirror;
  ASSERT_TRUE(pull(mirror));
  EXPECT_EQ(requests().size(), 30u);
  EXPECT_EQ(mirror.tasks.size(), 60u);
  EXPECT_EQ(mirror.tasks.back().id(), "task-000060");
}

// The server announces more pages forever. The 30-request limit ends the pull, and the pull still
// succeeds.
TEST_F(SyncProtocol, EndlessPagesStopAtThirty) {
  ASSERT_TRUE(control("options", {{"endless", true}}));
  CloudCache mirror;
  ASSERT_TRUE(pull(mirror));
  EXPECT_EQ(requests().size(), 30u);
}

// With times -1 every GET gets this same reply. The second reply returns the cursor already used,
// so the pull stops there, and the record seen twice is held once.
TEST_F(SyncProtocol, RepeatedCursorStopsAfterTwoRequests) {
  script({{"method", "GET"},
          {"times", -1},
          {"status", 200},
          {"json",
           {{"changes", {{"tasks", {{{"id", "task-same"}}}}}},
            {"hasMore", true},
            {"cursor", "same"}}}});
  CloudCache mirror;
  ASSERT_TRUE(pull(mirror));
  EXPECT_EQ(requests().size(), 2u);
  EXPECT_EQ(mirror.tasks.size(), 1u);
}

// name labels the generated test, script is the fault the server replays, and the two texts are
// the errors expected from pull and from push.
struct FaultCase {
  const char* name;
  json script;  // without "method"
  const char* pull_text;
  const char* push_text;
};

class SyncFaults : public SyncProtocol, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(SyncFaults, PullAndPushTexts) {
  const FaultCase& c = GetParam();
  SyncBatch batch;
  batch.tasks = {{{"id", "task-0001"}}};
  // The same fault is scripted once per method, so the pull meets it on its GET and the push meets
  // it on its POST.
  for (const char* method : {"GET", "POST"}) {
    json s = c.script;
    s["method"] = method;
    script(s);
  }
  CloudCache mirror;
  auto pulled = pull(mirror);
  ASSERT_FALSE(pulled);
  EXPECT_EQ(pulled.error(), c.pull_text);
  auto pushed = push(batch);
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error(), c.push_text);
}

// Each case lists a fault and the text that pull and push must return. Only a JSON 401 counts as
// an expired session: an HTML 401 is "not understood". A string error from the server is passed
// through, while a numeric error and a 302 fall back to the generic failure text.
INSTANTIATE_TEST_SUITE_P(
    Table, SyncFaults,
    ::testing::Values(
        // Closed twice: a request that dies on a reused connection is sent once more on a
        // fresh one, so only a server that drops both gives no answer at all.
        FaultCase{
            "closed", {{"close", true}, {"times", 2}}, text::kNoConnection, text::kNoConnection},
        FaultCase{
            "html_401",
            {{"status", 401}, {"body", "<html>sign in</html>"}, {"content_type", "text/html"}},
            text::kNotUnderstood,
            text::kNotUnderstood},
        FaultCase{"json_401",
                  {{"status", 401}, {"json", {{"error", "expired"}}}},
                  text::kSessionExpired,
                  text::kSessionExpired},
        FaultCase{"error_500",
                  {{"status", 500}, {"json", {{"error", "الخادم تحت الصيانة"}}}},
                  "الخادم تحت الصيانة",
                  "الخادم تحت الصيانة"},
        FaultCase{"numeric_error_500",
                  {{"status", 500}, {"json", {{"error", 500}}}},
                  text::kPullFailed,
                  text::kPushFailed},
        FaultCase{"empty_error_503", {{"status", 503}, {"json", {{"error", ""}}}}, "", ""},
        FaultCase{"no_content_204",
                  {{"status", 204}, {"body", ""}},
                  text::kNotUnderstood,
                  text::kNotUnderstood},
        FaultCase{"redirect_302",
                  {{"status", 302}, {"json", json::object()}},
                  text::kPullFailed,
                  text::kPushFailed},
        FaultCase{"garbage_200",
                  {{"status", 200}, {"body", "ok"}, {"content_type", "text/plain"}},
                  text::kNotUnderstood,
                  text::kNotUnderstood},
        // Valid JSON, but larger than the client takes in.
        FaultCase{"over_the_cap_200",
                  {{"status", 200},
                   {"json", {{"changes", json::object()}}},
                   {"pad", lumra::state::kMaxReplyBytes}},
                  text::kNotUnderstood,
                  text::kNotUnderstood}),
    [](const auto& info) { return std::string(info.param.name); });

// A token the server never issued and a revoked token both come back as an expired session, for
// pull and for push alike.
TEST_F(SyncProtocol, UnknownAndRevokedTokensExpire) {
  CloudCache mirror;
  EXPECT_EQ(pull(mirror, "lmr_never_issued").error(), text::kSessionExpired);
  ASSERT_TRUE(control("revoke", {{"token", kToken}}));
  EXPECT_EQ(pull(mirror).error(), text::kSessionExpired);
  SyncBatch batch;
  batch.profile = json{{"theme", "dark"}};
  EXPECT_EQ(push(batch).error(), text::kSessionExpired);
}

// With skip 1 the first page is served normally and the second gets the 500. The pull fails with
// that page's own error text after exactly 2 requests.
TEST_F(SyncProtocol, FailureOnALaterPageFailsThePull) {
  seed({{"generate", {{"tasks", 300}, {"day", "2025-03-07"}}}});
  script({{"method", "GET"}, {"skip", 1}, {"status", 500}, {"json", {{"error", "page two"}}}});
  CloudCache mirror;
  EXPECT_EQ(pull(mirror).error(), "page two");
  EXPECT_EQ(requests().size(), 2u);
}

// The next request goes out while a page is still being read, but only once the page is known
// to be JSON that asks for it: a later page that announces more pages but can't be read ends
// the pull without another request.
TEST_F(SyncProtocol, AnUnreadablePageThatAnnouncesMoreEndsThePull) {
  // Each body starts with this prefix, which announces more pages and cursor 400, and then breaks
  // inside the value that follows it.
  const std::string more = R"({"hasMore":true,"cursor":"400","changes":{"tasks":[{"id":"t","x":)";
  // 130 nested arrays.
  const std::string deep = std::string(130, '[') + std::string(130, ']');
  const std::string bodies[] = {
      more + deep + "}]}}",                // nests too deep
      more + R"("\ud800"}]}})",            // a lone surrogate
      more + "1e400}]}}",                  // a number past a double
      more + R"("x"}]}, "hasMore":true)",  // cut short
  };
  for (const auto& body : bodies) {
    // The trace shows the first 20 characters after the shared prefix, enough to tell the four
    // bodies apart.
    SCOPED_TRACE(body.substr(more.size(), 20));
    // SetUp runs again for each body, so the request count below covers that body alone.
    SetUp();
    // 600 tasks ensure the server really has more pages. The broken body replaces the second page,
    // and no third request may follow it.
    seed({{"generate", {{"tasks", 600}, {"day", "2025-03-07"}}}});
    script({{"method", "GET"}, {"skip", 1}, {"status", 200}, {"body", body}});
    CloudCache mirror;
    auto pulled = pull(mirror);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error(), text::kNotUnderstood);
    EXPECT_EQ(requests().size(), 2u);
  }
}

// A page that only the full reading vouches for (a number past 64 bits) is read before the
// next request goes out, and the pull goes on from its cursor.
TEST_F(SyncProtocol, APageReadInFullBeforeTheNextRequestGoesOn) {
  // The scripted first page holds 18446744073709551616, one past the largest 64-bit unsigned
  // value, and points back to cursor "0". The pull then reads the real pages at cursors 0 and 200,
  // giving 1 + 200 + 100 = 301 tasks.
  seed({{"generate", {{"tasks", 300}, {"day", "2025-03-07"}}}});
  script(
      {{"method", "GET"},
       {"status", 200},
       {"body",
        R"({"hasMore":true,"cursor":"0","changes":{"tasks":[{"id":"big","n":18446744073709551616}]}})"}});
  CloudCache mirror;
  ASSERT_TRUE(pull(mirror));
  EXPECT_EQ(mirror.tasks.size(), 301u);
  EXPECT_EQ(mirror.tasks.front().id(), "big");
  auto log = requests();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1]["query"], "limit=200&cursor=0");
  EXPECT_EQ(log[2]["query"], "limit=200&cursor=200");
}

// A 700 ms timeout against a reply held back 2000 ms makes the timeout fire first, and it is
// reported as no connection.
TEST_F(SyncProtocol, SlowReplyTimesOut) {
  base::ClientConfig config = lumra::state::shared_client_config();
  config.timeout = std::chrono::milliseconds(700);
  client = base::HttpClient(config);
  script({{"method", "GET"}, {"delay_ms", 2000}});
  CloudCache mirror;
  EXPECT_EQ(pull(mirror).error(), text::kNoConnection);
}

TEST_F(SyncProtocol, PushBodyIsCompactSortedJson) {
  SyncBatch batch;
  batch.tasks = {{{"title", "مهمة"}, {"id", "task-0001"}, {"completed", false}}};
  batch.focus_sessions = {{{"id", "f-000001"}, {"planned_min", 25}}};
  batch.profile = json{{"theme", "light"}, {"id", "acct-12345678"}};
  ASSERT_TRUE(push(batch));
  auto log = requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "POST");
  EXPECT_EQ(log[0]["content_type"], "application/json");
  EXPECT_EQ(log[0]["authorization"], std::string("Bearer ") + kToken);
  EXPECT_EQ(log[0]["body"], R"({"changes":{"focusSessions":[{"id":"f-000001","planned_min":25}],)"
                            R"("profile":{"id":"acct-12345678","theme":"light"},)"
                            R"("tasks":[{"completed":false,"id":"task-0001","title":"مهمة"}]}})");
  json stored = store();
  EXPECT_EQ(stored["tasks"][0]["title"], "مهمة");
  EXPECT_EQ(stored["focusSessions"][0]["planned_min"], 25);
  EXPECT_EQ(stored["profile"]["theme"], "light");
}

// An empty batch succeeds without any request. A batch holding only a profile is still sent, with
// profile as the only key under changes.
TEST_F(SyncProtocol, ProfileOnlyBatchIsSentAndEmptyBatchIsNot) {
  ASSERT_TRUE(push(SyncBatch{}));
  EXPECT_TRUE(requests().empty());
  SyncBatch batch;
  batch.profile = json{{"theme", "dark"}};
  ASSERT_TRUE(push(batch));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0]["body"], R"({"changes":{"profile":{"theme":"dark"}}})");
}

// A single refused id fails the whole push with kRejected, even though the other task in the batch
// was acceptable.
TEST_F(SyncProtocol, RejectedChangesFailThePush) {
  ASSERT_TRUE(control("reject", {{"ids", {"task-refused"}}}));
  SyncBatch batch;
  batch.tasks = {{{"id", "task-fine1"}}, {{"id", "task-refused"}}};
  EXPECT_EQ(push(batch).error(), text::kRejected);
  // A record the server can't take at all is rejected too.
  SyncBatch bad;
  // A meeting with no id is rejected by the server and fails the push in the same way.
  bad.meetings = {{{"title", "no id"}}};
  EXPECT_EQ(push(bad).error(), text::kRejected);
}

}  // namespace
}  // namespace lumra::cloud
