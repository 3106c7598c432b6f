// The signed-in session and what the pages learn of it.
#pragma once

#include <optional>
#include <string>

namespace lumra::auth {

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

}  // namespace lumra::auth
