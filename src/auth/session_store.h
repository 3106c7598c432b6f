// The stored session, and where it goes: the keyring entry, or else the encrypted session file.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "auth/keyring.h"
#include "auth/session_file.h"
#include "state/session_record.h"

namespace lumra::auth {

// Saves into the keyring, else into the session file; the Arabic text when neither took it.
std::expected<void, std::string> save_session(const state::SessionRecord& record,
                                              Keyring& keyring = system_keyring());
// Deletes the keyring entry and the session file, saying on standard error what failed.
void delete_session(Keyring& keyring = system_keyring());
// The session restored at start-up: the keyring's record, else the session file's; reads
// only, never repairs or deletes.
std::optional<state::SessionRecord> load_session(Keyring& keyring = system_keyring());

}  // namespace lumra::auth
