// The encrypted session file: session.bin (the sealed record) and session.key (its key) in the
// data folder, where the session is kept when the keyring can't take it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "state/session_record.h"

namespace lumra::auth {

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

// Seals the record's text into session.bin, under the key in session.key (made when missing
// or of the wrong length); the inner failure's text on error.
std::expected<void, std::string> save_session_file(const std::string& text);
// The record of session.bin; none when there is no file, and none with a line on standard
// error when it can't be read or holds no valid record.
std::optional<state::SessionRecord> load_session_file();
// Removes session.bin and session.key; the first removal that fails is said on standard
// error and ends it.
void delete_session_files();

}  // namespace lumra::auth
