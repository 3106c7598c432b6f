/*
 * Turns session records and the session status into compact JSON text, and reads records back from
 * stored text or from a code-exchange reply. Both readers reject a record whose token lacks the
 * build's prefix, and keep only string members, so a null, missing or non-string field becomes an
 * absent optional.
 */
#include "state/session_record.h"

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "config/build_config.h"

namespace lumra::state {
namespace {

using nlohmann::json;

// A string member of an object, or none (absent, null or another type).
std::optional<std::string> string_member(const json& object, const char* key) {
  auto it = object.find(key);
  // A stored null or a number therefore reads back as absent, not as an error.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::string session_status_to_json(const SessionStatus& status) {
  std::string out;
  base::JsonObjectWriter(out)
      .boolean<"signedIn">(status.signedIn)
      .text_or_null<"label">(status.label)
      .text_or_null<"email">(status.email)
      .close();
  return out;
}

bool has_token_prefix(std::string_view token) {
  // The sizeof counts the terminating null, so 5 bytes are four characters, and the string_view
  // stops at that null.
  static_assert(sizeof(build::kTokenPrefix) == 5, "the token prefix has four characters");
  return token.starts_with(std::string_view(build::kTokenPrefix));
}

std::string session_record_to_json(const SessionRecord& record) {
  // Keys in byte order.
  std::string out;
  base::JsonObjectWriter(out)
      .text_or_null<"accountId">(record.accountId)
      .text_or_null<"email">(record.email)
      .text_or_null<"expiresAt">(record.expiresAt)
      .text_or_null<"label">(record.label)
      .text<"token">(record.token)
      .close();
  return out;
}

std::optional<SessionRecord> parse_session_record(std::string_view bytes) {
  // Without exceptions, malformed text yields a discarded value instead of throwing.
  json value = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto token = string_member(value, "token");
  if (!token || !has_token_prefix(*token)) return std::nullopt;
  SessionRecord record;
  record.token = std::move(*token);
  record.expiresAt = string_member(value, "expiresAt");
  record.accountId = string_member(value, "accountId");
  record.label = string_member(value, "label");
  record.email = string_member(value, "email");
  return record;
}

std::expected<SessionRecord, std::string> parse_exchange_response(const json& reply) {
  std::string token;
  // A non-object reply or a missing token leaves the token empty, which fails the prefix check
  // below.
  if (reply.is_object()) token = string_member(reply, "token").value_or("");
  if (!has_token_prefix(token)) {
    if (reply.is_object())
      if (auto error = string_member(reply, "error")) return std::unexpected(*error);
    return std::unexpected(std::string("ما صدر رمز الجلسة"));
  }

  SessionRecord record;
  record.token = std::move(token);
  // Reached only for an object reply, since an empty token never passes the prefix check.
  auto account = reply.find("account");
  if (account != reply.end() && account->is_object()) {
    // The first key holding a string wins: {"id":5,"accountId":"a1"} gives "a1".
    for (const char* key : {"id", "accountId", "account_id"}) {
      if (auto id = string_member(*account, key)) {
        record.accountId = std::move(id);
        break;
      }
    }
    for (const char* key : {"name", "displayName", "display_name", "email"}) {
      auto label = string_member(*account, key);
      // Empty strings are skipped: {"name":"","email":"x@y"} gives the label "x@y".
      if (label && !label->empty()) {
        record.label = std::move(label);
        break;
      }
    }
    record.email = string_member(*account, "email");
  }
  // The expiry comes from the reply's top level, not from the account.
  record.expiresAt = string_member(reply, "expiresAt");
  return record;
}

}  // namespace lumra::state
