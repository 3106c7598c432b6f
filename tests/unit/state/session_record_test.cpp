/*
 * Checks the stored session record's JSON text both ways, the session status sent as JSON, and the
 * reading of a token-exchange reply into a record. A record writes its five keys in sorted order
 * with null for each absent field, and parsing that text gives back an equal record and the same
 * text. Parsing accepts only a JSON object whose token is a string starting with the exact prefix
 * "lmr_"; optional fields of the wrong type are read as absent rather than failing. Exchange
 * replies take the token and expiry from the top level and the account fields from a nested
 * account object.
 */
#include "state/session_record.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/app_state.h"

namespace lumra::state {
namespace {

using nlohmann::json;
using std::nullopt;
using Opt = std::optional<std::string>;

// The arguments follow the record's field order: token, expiry, account id, label, email.
SessionRecord Rec(std::string token, Opt expires = {}, Opt account = {}, Opt label = {},
                  Opt email = {}) {
  return SessionRecord{std::move(token), std::move(expires), std::move(account), std::move(label),
                       std::move(email)};
}

// An empty string is written as "" and stays distinct from null; quotes and backslashes in values
// are escaped with a backslash.
TEST(SessionRecordText, WritesFiveSortedKeysWithNulls) {
  struct Case {
    SessionRecord record;
    std::string text;
  } cases[] = {
      {Rec("lmr_abc", nullopt, nullopt, nullopt, nullopt),
       R"({"accountId":null,"email":null,"expiresAt":null,"label":null,"token":"lmr_abc"})"},
      {Rec("lmr_abc", nullopt, "a1", "Sara", nullopt),
       R"({"accountId":"a1","email":null,"expiresAt":null,"label":"Sara","token":"lmr_abc"})"},
      {Rec("lmr_x", "2030-01-01T00:00:00Z", "", "سارة \"ق\"\\", ""),
       "{\"accountId\":\"\",\"email\":\"\",\"expiresAt\":\"2030-01-01T00:00:00Z\","
       "\"label\":\"سارة \\\"ق\\\"\\\\\",\"token\":\"lmr_x\"}"},
      // Control characters are escaped; "/" and non-ASCII are not.
      {Rec("lmr_t", nullopt, nullopt, "a/b\n\x01", nullopt),
       "{\"accountId\":null,\"email\":null,\"expiresAt\":null,\"label\":\"a/b\\n\\u0001\","
       "\"token\":\"lmr_t\"}"},
  };
  // Each case is checked both ways, and writing the parsed record again must give the same bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(session_record_to_json(c.record), c.text);
    auto back = parse_session_record(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.record);
    EXPECT_EQ(session_record_to_json(*back), c.text);
  }
}

// Surrounding whitespace is allowed and the prefix alone is a valid token. Unknown keys are
// ignored and wrongly typed fields become absent. The prefix is case-sensitive and must start the
// token; text after the object, unfinished text, a non-object value and invalid UTF-8 are all
// refused.
TEST(SessionRecordText, ParsesOnlyObjectsWithAPrefixedToken) {
  struct Case {
    std::string text;
    std::optional<SessionRecord> record;
  } cases[] = {
      {R"({"token":"lmr_1"})", Rec("lmr_1")},
      {" \n{\"token\":\"lmr_1\"}\t ", Rec("lmr_1")},
      {R"({"token":"lmr_"})", Rec("lmr_")},
      {R"({"token":"lmr_1","label":5,"email":null,"accountId":["x"],"expiresAt":{}})",
       Rec("lmr_1")},
      {R"({"token":"lmr_1","extra":"x","label":"L"})",
       Rec("lmr_1", nullopt, nullopt, "L", nullopt)},
      {R"(["lmr_1"])", nullopt},
      {R"({"token":5})", nullopt},
      {R"({"token":null})", nullopt},
      {R"({"label":"x"})", nullopt},
      {R"({"token":"LMR_1"})", nullopt},
      {R"({"token":"lmr"})", nullopt},
      {R"({"token":"xlmr_1"})", nullopt},
      {R"({"token":"lmr_1"} {})", nullopt},
      {R"({"token":"lmr_1")", nullopt},
      {"", nullopt},
      {"null", nullopt},
      {"\"lmr_1\"", nullopt},
      {"{\"token\":\"lmr_\xff\"}", nullopt},  // not UTF-8
  };
  for (const auto& c : cases) EXPECT_EQ(parse_session_record(c.text), c.record) << c.text;
}

// Unknown keys are not kept in the record, so writing it back loses them.
TEST(SessionRecordText, ExtraKeysAreNotWrittenBack) {
  auto record = parse_session_record(R"({"token":"lmr_1","extra":"x","label":"L"})");
  ASSERT_TRUE(record);
  EXPECT_EQ(session_record_to_json(*record),
            R"({"accountId":null,"email":null,"expiresAt":null,"label":"L","token":"lmr_1"})");
}

// Status keys come in the order signedIn, label, email, not sorted as the record's are, and absent
// fields are null. session_status_of marks this record as signed in and carries only its label and
// email, both absent here, so expiry and account id do not appear.
TEST(SessionStatusJson, KeepsItsFieldOrder) {
  EXPECT_EQ(session_status_to_json(SessionStatus{}),
            R"({"signedIn":false,"label":null,"email":null})");
  EXPECT_EQ(session_status_to_json(SessionStatus{true, "سارة", "s@example.com"}),
            R"({"signedIn":true,"label":"سارة","email":"s@example.com"})");
  EXPECT_EQ(
      session_status_to_json(state::session_status_of(Rec("lmr_1", "x", "id", nullopt, nullopt))),
      R"({"signedIn":true,"label":null,"email":null})");
}

// Only a string expiresAt counts, and account must be an object. The account id is the first
// string among id, accountId and account_id, an empty one included: with id 5 the result is a2,
// with id "" it stays "". The label is the first non-empty string among name, displayName and
// display_name, falling back to the email; an empty email is kept as the email but gives no label.
TEST(ExchangeReply, ReadsTokenAccountAndExpiry) {
  struct Case {
    const char* reply;
    SessionRecord record;
  } cases[] = {
      {R"({"token":"lmr_t"})", Rec("lmr_t")},
      {R"({"token":"lmr_t","expiresAt":"2030","error":"ignored"})", Rec("lmr_t", "2030")},
      {R"({"token":"lmr_t","expiresAt":7,"account":null})", Rec("lmr_t")},
      {R"({"token":"lmr_t","account":"acc"})", Rec("lmr_t")},
      {R"({"token":"lmr_t","account":{"id":"1","name":"N","email":"e@x"}})",
       Rec("lmr_t", nullopt, "1", "N", "e@x")},
      {R"({"token":"lmr_t","account":{"name":"","displayName":"D"}})",
       Rec("lmr_t", nullopt, nullopt, "D", nullopt)},
      {R"({"token":"lmr_t","account":{"name":5,"display_name":"d"}})",
       Rec("lmr_t", nullopt, nullopt, "d", nullopt)},
      {R"({"token":"lmr_t","account":{"email":"e@x"}})",
       Rec("lmr_t", nullopt, nullopt, "e@x", "e@x")},
      {R"({"token":"lmr_t","account":{"email":""}})", Rec("lmr_t", nullopt, nullopt, nullopt, "")},
      {R"({"token":"lmr_t","account":{"id":5,"accountId":"a2","account_id":"a3"}})",
       Rec("lmr_t", nullopt, "a2", nullopt, nullopt)},
      {R"({"token":"lmr_t","account":{"id":"","accountId":"a2"}})",
       Rec("lmr_t", nullopt, "", nullopt, nullopt)},
      {R"({"token":"lmr_t","account":{"account_id":"a3","email":7}})",
       Rec("lmr_t", nullopt, "a3", nullopt, nullopt)},
  };
  for (const auto& c : cases) {
    auto record = parse_exchange_response(json::parse(c.reply));
    ASSERT_TRUE(record) << c.reply;
    EXPECT_EQ(*record, c.record) << c.reply;
  }
}

// The error text is the reply's string error field, even when empty and even when a token is
// present but lacks the prefix; with no usable error field the fixed message in none is given.
// Replies that are not objects fail the same way.
TEST(ExchangeReply, FailsWithoutAPrefixedToken) {
  const std::string none = "ما صدر رمز الجلسة";
  struct Case {
    const char* reply;
    std::string error;
  } cases[] = {
      {R"({"error":"رمز منتهي"})", "رمز منتهي"},
      {R"({"error":""})", ""},
      {R"({"error":5})", none},
      {R"({})", none},
      {R"({"token":"abc_1","error":"bad"})", "bad"},
      {R"({"token":"Lmr_1"})", none},
      {R"({"token":5,"account":{"id":"1"}})", none},
      {R"([])", none},
      {R"("lmr_1")", none},
      {R"(null)", none},
  };
  for (const auto& c : cases) {
    auto record = parse_exchange_response(json::parse(c.reply));
    ASSERT_FALSE(record) << c.reply;
    EXPECT_EQ(record.error(), c.error) << c.reply;
  }
}

}  // namespace
}  // namespace lumra::state
