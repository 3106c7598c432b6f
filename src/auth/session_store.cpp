/*
 * Saves the session's JSON to the keyring first and falls back to the encrypted session file,
 * writing each failure to standard error. Loading tries the keyring, then the file, and deleting
 * always clears both.
 */
#include "auth/session_store.h"

#include "auth/texts.h"
#include "base/diagnostic.h"

namespace lumra::auth {

using state::parse_session_record;
using state::session_record_to_json;
using state::SessionRecord;

std::expected<void, std::string> save_session(const SessionRecord& record, Keyring& keyring) {
  const std::string text = session_record_to_json(record);
  auto stored = keyring.set_secret(text);
  if (stored) return {};
  base::write_stderr_line("lumra keyring save failed: " + stored.error());
  auto saved = save_session_file(text);
  if (saved) return {};
  base::write_stderr_line("lumra session file save failed: " + saved.error());
  return std::unexpected(std::string(text::kSaveFailed));
}

void delete_session(Keyring& keyring) {
  auto deleted = keyring.delete_entry();
  if (!deleted) base::write_stderr_line("lumra keyring delete failed: " + deleted.error());
  delete_session_files();
}

std::optional<SessionRecord> load_session(Keyring& keyring) {
  auto secret = keyring.get_secret();
  if (!secret) {
    base::write_stderr_line("lumra keyring read failed: " + secret.error());
  } else if (*secret) {
    // A keyring secret that does not parse as a record falls through to the session file instead
    // of ending the load.
    if (auto record = parse_session_record(**secret)) return record;
  }
  return load_session_file();
}

}  // namespace lumra::auth
