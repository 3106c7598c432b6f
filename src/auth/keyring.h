// The session's entry in the desktop keyring (the Secret Service, through libsecret), and the
// watchdog that ends a call the service leaves unanswered.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "config/build_config.h"

namespace lumra::auth {

// The application identifier names the keyring service and the data folder.
inline constexpr const char* kAppIdentifier = build::kIdentifier;
inline constexpr char kKeyringUser[] = "session";

// The keyring entry of the session (service kAppIdentifier, user kKeyringUser). Every call
// blocks the calling thread.
class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual std::expected<void, std::string> set_secret(const std::string& secret) = 0;
  // The secret, none when there is no entry, or the failure's text.
  virtual std::expected<std::optional<std::string>, std::string> get_secret() = 0;
  // True when an entry was deleted, false when there was none, or the failure's text.
  virtual std::expected<bool, std::string> delete_entry() = 0;
};

// The desktop's Secret Service through libsecret.
Keyring& system_keyring();

// Opens the session bus connection that the Secret Service is reached over (the process
// shares it), ahead of the first keyring call. Blocks the calling thread.
void connect_keyring();

}  // namespace lumra::auth
