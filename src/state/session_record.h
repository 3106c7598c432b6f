// The signed-in session and what the pages learn of it.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace lumra::state {

struct SessionRecord {
  std::string token;
  std::optional<std::string> expiresAt;
  std::optional<std::string> accountId;
  std::optional<std::string> label;
  std::optional<std::string> email;

  bool operator==(const SessionRecord&) const = default;
};

struct SessionStatus {
  bool signedIn = false;
  std::optional<std::string> label;
  std::optional<std::string> email;

  bool operator==(const SessionStatus&) const = default;
};

// Compact JSON with the keys in this order: signedIn, label, email.
std::string session_status_to_json(const SessionStatus& status);

// True when the token begins with the service's four-character token prefix (byte for
// byte, case-sensitive). The one check used wherever a token enters the program.
bool has_token_prefix(std::string_view token);

// The stored text of a record: compact JSON, the five keys in byte order, absent fields
// as null.
std::string session_record_to_json(const SessionRecord& record);

// The record of a stored text; none when the text is not a valid record.
std::optional<SessionRecord> parse_session_record(std::string_view bytes);

// The record of a successful code exchange, or the error text to show.
std::expected<SessionRecord, std::string> parse_exchange_response(const nlohmann::json& reply);

}  // namespace lumra::state
