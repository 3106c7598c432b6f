// The stored session: one Secret Service entry, or else the encrypted session file and its
// key in the data directory.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/build_config.h"
#include "state/session_record.h"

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

// $XDG_DATA_HOME/<identifier>, else $HOME/.local/share/<identifier>, else the relative
// <identifier>. Creates nothing.
std::filesystem::path data_dir();

// n bytes from the operating system's random source.
std::expected<std::string, std::string> random_bytes(std::size_t n);

// Writes the whole file with mode 0600: into a new file beside it, then renamed over it, so
// that a crash never leaves a half-written secret.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path,
                                                    std::string_view bytes);

// The content of session.bin: the 12-byte nonce, then the AES-256-GCM ciphertext of the
// text and its 16-byte tag, under the 32-byte key. The cipher's failure is the Arabic text.
std::expected<std::string, std::string> seal_session_file(const std::string& key,
                                                          const std::string& nonce,
                                                          std::string_view text);
// The record that session.bin holds under the key; none when the decrypted text is not a
// valid record; the cause's text when the file is too short, the key has the wrong length,
// decryption fails or the text is not UTF-8.
std::expected<std::optional<state::SessionRecord>, std::string> open_session_file(
    std::string_view bin, const std::string& key);

std::expected<void, std::string> save_session(const state::SessionRecord& record,
                                              Keyring& keyring = system_keyring());
void delete_session(Keyring& keyring = system_keyring());
// The session restored at start-up; reads only, never repairs or deletes.
std::optional<state::SessionRecord> load_session(Keyring& keyring = system_keyring());

}  // namespace lumra::auth
