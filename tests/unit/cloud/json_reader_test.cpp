#include "state/json_reader.h"

#include <gtest/gtest.h>

#include "unit/cloud/records.h"
#include "cloud/page_views.h"
#include "cloud/sync_protocol.h"
#include "state/json_util.h"

namespace lumra::cloud {

using state::CloudCache;
using state::CloudRecord;
using state::depth_within;
using state::JsonReader;
using state::JsonSpan;
using state::kRecordFieldCount;
using state::parse_json_text;
using state::RecordField;
using state::SyncPaging;
using state::SyncReply;

namespace {

using nlohmann::json;

bool tree_reads(std::string_view text) {
  json v = json::parse(text.begin(), text.end(), nullptr, false);
  return !v.is_discarded() && depth_within(v);
}

std::string nested(std::size_t levels, char open, char close) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += open == '{' ? "{\"k\":" : "[";
  s += "0";
  for (std::size_t i = 0; i < levels; ++i) s += close;
  return s;
}

struct ReadCase {
  std::string text;
  bool reads;
};

// Texts at the edges of JSON, and whether the tree parser takes them.
const std::vector<ReadCase>& read_cases() {
  static const std::vector<ReadCase> cases = {
      {"{}", true},
      {" [1, 2.5e-3, -0, true, false, null, \"x\"] \r\n", true},
      {"\xEF\xBB\xBF{}", true},  // byte-order mark at the start
      {"\xEF\xBB{}", false},
      {"{} {}", false},
      {"{}}", false},
      {"[1,]", false},
      {"{\"a\":1,}", false},
      {"{\"a\" 1}", false},
      {"[1 2]", false},
      {"01", false},
      {"1.", false},
      {"[.5]", false},
      {"1e400", false},                // overflows a double
      {"18446744073709551616", true},  // past 64 bits: read as a double
      {"-9223372036854775809", true},
      // Exponents too long for simdjson's own reading: 0, or too large.
      {"1117e-2112222222222222222222222", true},
      {"[1e-2112222222222222222222222, 2]", true},
      {R"({"a":0e99999999999999999999,"b":[1]})", true},
      {"1e-2112222222222222222222222 x", false},
      {"[1e99999999999999999999]", false},
      {"[1" + std::string(400, '0') + "e-1]", false},
      {"[0." + std::string(400, '0') + "1e399]", true},
      {"[1e-99999999999999999999x]", false},
      {R"({"a":1e-99999999999999999999 "b":2})", false},
      {R"({"a":1e-99999999999999999999:1})", false},
      {"[1e-99999999999999999999 : 1]", false},
      {R"({"error":"bP[":1c]})", false},  // a value followed by a colon
      {"\"\\ud83d\\ude00\"", true},
      {"\"\\ud800\"", false},  // lone surrogates
      {"\"\\udc00\"", false},
      {"\"\\x\"", false},
      {std::string("\"a\x01\""), false},  // raw control character
      {"\"\xC0\xAF\"", false},            // overlong UTF-8
      {"\"\xED\xA0\x80\"", false},        // surrogate in UTF-8
      {"nul", false},
      {" null \n", true},  // white space after a bare null
      {"null x", false},
      {" false \n", true},  // and after a bare true or false
      {"true\t\t", true},
      {"falsex", false},
      {std::string("false\x01"), false},
      {"truex", false},
      {"null null", false},
      {"[truex]", false},
      {"", false},
      {"   ", false},
      {nested(128, '[', ']'), true},
      {nested(129, '[', ']'), false},
      {nested(128, '{', '}'), true},
      {nested(129, '{', '}'), false},
      {"[" + nested(128, '{', '}') + "]", false},
  };
  return cases;
}

// The reader must take exactly what the tree parser took, so that a reply is "not understood"
// in the same cases as before. Both columns are checked: the table is the contract.
TEST(JsonReader, AcceptsWhatTheTreeParserAccepts) {
  JsonReader reader;
  for (const auto& c : read_cases()) {
    EXPECT_EQ(tree_reads(c.text), c.reads) << c.text.substr(0, 60);
    EXPECT_EQ(reader.valid(c.text), c.reads) << c.text.substr(0, 60);
  }
}

// The quick look lets a pull send its next request before the reply is read in full, so it
// must never vouch for a reply that the full reading refuses, nor read the paging otherwise.
TEST(JsonReader, QuickLookNeverVouchesForWhatTheReaderRefuses) {
  JsonReader quick, full;
  std::vector<std::string> texts;
  for (const auto& c : read_cases()) {
    texts.push_back(c.text);
    // As a record's member, as the value of `hasMore`, and beside the paging members.
    texts.push_back(R"({"hasMore":true,"cursor":"200","changes":{"tasks":[{"id":"a","v":)" +
                    c.text + "}]}}");
    texts.push_back(R"({"cursor":"200","hasMore":)" + c.text + "}");
    texts.push_back(R"({"hasMore":true,"cursor":"200","x":)" + c.text + "}");
  }
  for (const auto& text : texts) {
    SyncPaging paging;
    if (!quick.read_sync_paging(text, paging)) continue;
    SyncReply reply;
    ASSERT_TRUE(full.read_sync_reply(text, reply)) << text.substr(0, 80);
    EXPECT_TRUE(reply.object) << text.substr(0, 80);
    EXPECT_EQ(paging.has_more, reply.has_more) << text.substr(0, 80);
    EXPECT_EQ(paging.cursor, reply.cursor) << text.substr(0, 80);
  }
}

TEST(JsonReader, QuickLookReadsThePagingMembers) {
  struct Case {
    const char* name;
    std::string text;
    bool vouched;  // the quick look answers
    bool has_more;
    std::optional<std::string> cursor;
  };
  const Case cases[] = {
      {"a page", R"({"changes":{"tasks":[{"id":"a"}]},"hasMore":true,"cursor":"200"})", true, true,
       "200"},
      {"the last page", R"({"changes":{},"hasMore":false,"cursor":"200"})", true, false, "200"},
      {"last of repeated keys", R"({"hasMore":false,"cursor":1,"hasMore":true,"cursor":"b"})", true,
       true, "b"},
      {"cursor not a string", R"({"hasMore":true,"cursor":"a","cursor":null})", true, true,
       std::nullopt},
      {"hasMore not a boolean", R"({"hasMore":"true","cursor":"a"})", true, false, "a"},
      {"escaped cursor", R"({"hasMore":true,"cursor":"a\"b\u00e9"})", true, true, "a\"b\u00e9"},
      {"escaped key", R"({"has\u004dore":true,"cursor":"a"})", true, true, "a"},
      {"no object", R"([{"hasMore":true}])", false, false, std::nullopt},
      {"not JSON", R"({"hasMore":true,"cursor":"a")", false, false, std::nullopt},
      // Taken by the full reading, left to it.
      {"byte-order mark", "\xEF\xBB\xBF{\"hasMore\":true,\"cursor\":\"a\"}", false, false,
       std::nullopt},
      {"number past 64 bits", R"({"hasMore":true,"cursor":"a","n":18446744073709551616})", false,
       false, std::nullopt},
  };
  JsonReader reader;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SyncPaging paging;
    ASSERT_EQ(reader.read_sync_paging(c.text, paging), c.vouched);
    if (!c.vouched) continue;
    EXPECT_EQ(paging.has_more, c.has_more);
    EXPECT_EQ(paging.cursor, c.cursor);
  }
}

// A reply the quick look has vouched for is read without checking its values again: what is
// read of it must not change, whatever its members hold.
TEST(JsonReader, AVouchedReplyReadsTheSameWithoutChecks) {
  const std::string texts[] = {
      R"({"changes":{"tasks":[{"id":"t\u0031","title":"a\"b\/c","completed":true,"priority":false,)"
      R"("duration_min":-1.5e3,"notes":null,"due_date":"2025-03-07","x":[1,{"y":[]}],"z":"\\"},)"
      R"( 7 , "s", null, [ {"id":"in an array"} ], { "id" : "b" , "starts_at" : { } , "ends_at" : [ ] } ],)"
      R"("meetings":{"id":"not a list"},"focusSessions":[{"id":"f","id":true}],"profile":{"a":[1]},)"
      R"("other":{"tasks":[{"id":"no"}]}},"hasMore":true,"cursor":"c\u0022","error":"e","rejected":[0]})",
      R"({"changes":"none","rejected":{},"hasMore":false})",
      "{ \"changes\" : { \"tasks\" : [ { \"id\" : \"a\" , \"completed\" : false } ] } }",
  };
  auto same_fields = [](const CloudRecord& a, const CloudRecord& b) {
    for (std::size_t f = 0; f < kRecordFieldCount; ++f) {
      const JsonSpan& x = a.field(static_cast<RecordField>(f));
      const JsonSpan& y = b.field(static_cast<RecordField>(f));
      if (x.kind != y.kind || x.escaped != y.escaped || x.begin != y.begin || x.size != y.size)
        return false;
    }
    return a.text() == b.text() && a.id() == b.id();
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    JsonReader reader;
    SyncPaging paging;
    ASSERT_TRUE(reader.read_sync_paging(text, paging));
    SyncReply checked, known;
    ASSERT_TRUE(reader.read_sync_reply(text, checked));
    ASSERT_TRUE(reader.read_sync_reply(text, known, true));
    for (auto list : {&SyncReply::tasks, &SyncReply::meetings, &SyncReply::focus_sessions}) {
      ASSERT_EQ((checked.*list).size(), (known.*list).size());
      for (std::size_t i = 0; i < (checked.*list).size(); ++i)
        EXPECT_TRUE(same_fields((checked.*list)[i], (known.*list)[i])) << (checked.*list)[i];
    }
    EXPECT_EQ(known.profile, checked.profile);
    EXPECT_EQ(known.has_more, checked.has_more);
    EXPECT_EQ(known.cursor, checked.cursor);
    EXPECT_EQ(known.error, checked.error);
    EXPECT_EQ(known.rejected, checked.rejected);
  }
}

// Only the very reply the look vouched for goes unchecked: another one, read next, is checked.
TEST(PullSession, OnlyTheReplyLookedAtGoesUnchecked) {
  CloudCache mirror;
  PullSession session(mirror);
  base::Response looked{
      200, {}, R"({"changes":{"tasks":[{"id":"a"}]},"hasMore":true,"cursor":"1"})"};
  base::Response other{200, {}, R"({"changes":{"tasks":[{"id":"b","n":01}]},"hasMore":false})"};
  ASSERT_EQ(session.next_cursor(looked), "1");
  auto out = session.take_reply(other);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), text::kNotUnderstood);
}

TEST(JsonReader, RefusesDeepNestingWithoutReadingOn) {
  // Six megabytes of openings, closed or not: refused at level 129, with no tree built.
  std::string open(6 << 20, '[');
  EXPECT_FALSE(JsonReader().valid(open));
  EXPECT_FALSE(JsonReader().valid(open + std::string(open.size(), ']')));
  EXPECT_FALSE(parse_json_text(open + std::string(open.size(), ']')));
  CloudCache mirror;
  PullSession session(mirror);
  base::Response reply;
  reply.status = 200;
  reply.body = R"({"changes":{"tasks":[{"id":"a","x":)" + open;
  auto out = session.take_reply(reply);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), text::kNotUnderstood);
}

// A pull must file what the tree parser would have filed: same records, same values, whatever
// the layout of the reply (white space, escapes, repeated keys, numbers of every form).
TEST(PullSession, FilesWhatTheTreeWouldHoldRecordByRecord) {
  const std::vector<std::string> bodies = {
      R"({"changes":{"tasks":[{"id":"a","v":1}],"tasks":[{"id":"b","v":2}]},"hasMore":false})",
      R"({"changes":{"tasks":[{"id":"a"}]},"changes":{"meetings":[{"id":"m"}]}})",
      R"({"changes":{"tasks":[{"id":"x","id":"y"},{"id":"z","id":5},{"id":"w","deleted_at":"t","deleted_at":null}]}})",
      "{ \"changes\" : {\n  \"tasks\" : [ {\n    \"id\" : \"t\\u0031\" ,\n    \"title\" : "
      "\"a\\\"b\\/c\\u00e9\\ud83d\\ude00\\t\" ,\n"
      "    \"n\" : [ 1.50 , -0 , 1E2 , 18446744073709551616 , 12345678901234567890 ] ,\n    \"o\" "
      ": { \"z\" : 1 , \"a\" : { } }\n  } ]\n} }",
      R"({"changes":{"focusSessions":[1,"x",null,[{"id":"no"}],{"id":"f"}],"profile":{"theme":"a"},"profile":"b"}})",
      R"({"changes":{"profile":{"theme":"a","theme":"b"},"tasks":[{"id":"a"},{"id":"a","k":2}]}})",
  };
  for (const auto& body : bodies) {
    CloudCache pulled;
    {
      PullSession session(pulled);
      base::Response reply;
      reply.status = 200;
      reply.body = body;
      ASSERT_TRUE(session.take_reply(reply)) << body;
      session.finish();
    }
    CloudCache expected;
    json tree = json::parse(body);
    apply_pulled_changes(
        expected, tree.is_object() && tree.contains("changes") ? tree["changes"] : json(nullptr));
    EXPECT_EQ(values(pulled.tasks), values(expected.tasks)) << body;
    EXPECT_EQ(values(pulled.meetings), values(expected.meetings)) << body;
    EXPECT_EQ(values(pulled.focus_sessions), values(expected.focus_sessions)) << body;
    EXPECT_EQ(pulled.profile, expected.profile) << body;
    for (const auto* list : {&pulled.tasks, &pulled.meetings, &pulled.focus_sessions})
      for (const auto& r : *list) EXPECT_EQ(r.id(), r.value()["id"].get<std::string>()) << body;
  }
}

// The snapshot and today's plan are written from the record texts; they must come out byte for
// byte as the tree writer wrote them: members re-escaped its way, numbers in its form, the last
// of repeated keys.
TEST(BuildSnapshot, WritesPulledTextsAsTheTreeWriterDid) {
  const std::string body =
      "{\"changes\":{\"tasks\":[{\"id\":\"t\\u002d1\",\"title\":\"x\",\"title\":\"a\\\"b\\/"
      "\\u00e9\\u001f\\t\\ud83d\\ude00\",\"due_date\":\"2025-03-07\",\"due_time\":\"09:00\","
      "\"duration_min\":45,\"priority\":18446744073709551615,\"completed\":true,"
      "\"notes\":\"lumra-desktop:{\\\"cal\\\":\\\"c\\\\u00e9\\\",\\\"person\\\":\\\"p\\\","
      "\\\"project\\\":\\\"\\\",\\\"subs\\\":[1.50,{\\\"b\\\":1E2,\\\"a\\\":true}],"
      "\\\"subs\\\":[{ \\\"t\\\" : \\\"s\\\" , \\\"d\\\" : -0 }]}\"},"
      "{\"id\":\"t-2\",\"due_date\":\"2025-03-07\",\"duration_min\":1.0,\"priority\":-3,"
      "\"notes\":\"lumra-desktop:[1]\"}],"
      "\"meetings\":[ {\"id\":\"m-1\",\"title\":\"\\u0627\",\"starts_at\":\"2025-03-07T09:00:00Z\","
      "\"ends_at\":\"2025-03-07T09:30:00+00:00\",\"calendar_source\":\"te\\\\ams\","
      "\"notes\":\"lumra-desktop:{\\\"who\\\":\\\"\\\\u0633\\\"}\"} ]}}";
  CloudCache mirror;
  {
    PullSession session(mirror);
    base::Response reply;
    reply.status = 200;
    reply.body = body;
    ASSERT_TRUE(session.take_reply(reply));
    session.finish();
  }
  CloudCache copy = mirror;
  const std::string expected =
      "{\"tasksState\":{\"day\":\"2025-03-07\",\"tasks\":["
      "{\"cal\":\"cé\",\"date\":\"2025-03-07\",\"done\":true,\"dur\":45,\"id\":\"t-1\","
      "\"person\":\"p\",\"prio\":true,\"project\":\"\",\"subs\":[{\"d\":0,\"t\":\"s\"}],"
      "\"time\":\"09:00\",\"title\":\"a\\\"b/é\\u001f\\t😀\"},"
      "{\"cal\":\"\",\"date\":\"2025-03-07\",\"done\":false,\"dur\":30,\"id\":\"t-2\","
      "\"person\":null,\"prio\":false,\"project\":\"\",\"subs\":[],\"time\":\"\",\"title\":\"\"}]},"
      "\"meetState\":{\"day\":\"2025-03-07\",\"meetings\":["
      "{\"date\":\"2025-03-07\",\"end\":\"09:30\",\"id\":\"m-1\",\"src\":\"te\\\\ams\","
      "\"start\":\"09:00\",\"title\":\"ا\",\"who\":\"س\"}]},\"settingsPatch\":null}";
  EXPECT_EQ(to_json_text(build_snapshot(mirror, "2025-03-07", 0)), expected);
  EXPECT_EQ(build_snapshot_text(copy, "2025-03-07", 0), expected);
  EXPECT_EQ(build_today_text(mirror, "2025-03-07", 0, "09:10"),
            to_json_text(build_today_payload(mirror, "2025-03-07", 0, "09:10")));
  EXPECT_EQ(mirror.shown_task_ids, (std::vector<std::string>{"t-1", "t-2"}));
  EXPECT_EQ(copy.shown_task_ids, mirror.shown_task_ids);

  // Today's plan, likewise; a task without a string time and a meeting yet to come among them.
  const std::string today =
      "{\"ready\":true,\"day\":\"2025-03-07\",\"tasks\":["
      "{\"id\":\"t-1\",\"title\":\"a\\\"b/é\\u001f\\t😀\",\"done\":true,\"time\":\"09:00\","
      "\"date\":\"2025-03-07\"},"
      "{\"id\":\"t-2\",\"title\":\"\",\"done\":false,\"time\":\"\",\"date\":\"2025-03-07\"}],"
      "\"meeting\":{\"title\":\"ا\",\"start\":\"09:00\",\"end\":\"09:30\"},"
      "\"focus\":{\"running\":false,\"left\":1500000,\"total\":1500000,\"task\":null,"
      "\"finished\":false}}";
  EXPECT_EQ(to_json_text(build_today_payload(mirror, "2025-03-07", 0, "08:00")), today);
  EXPECT_EQ(build_today_text(mirror, "2025-03-07", 0, "08:00"), today);
}

}  // namespace
}  // namespace lumra::cloud
