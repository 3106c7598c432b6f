// The one piece of state shared by commands and handlers.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "state/cloud_cache.h"
#include "state/session_record.h"
#include "base/broken_lock.h"
#include "base/http_client.h"
#include "base/one_slot_channel.h"
#include "base/single_flight.h"

namespace lumra::state {

namespace text {
// A command that needs the session found none.
inline constexpr char kSignInFirst[] = "ادخل حسابك أول";
}  // namespace text

struct AppState {
  // AppState::new: the shared client, no session, the default mirror, no pending sign-in.
  AppState();

  base::HttpClient http_client;
  base::BrokenLock<std::optional<SessionRecord>> session;
  base::BrokenLock<CloudCache> cloud_cache;
  // The sending end of the waiting sign-in's code channel (the one its loopback listener
  // sends on); null while none waits.
  base::BrokenLock<std::shared_ptr<base::OneSlotChannel<std::string>>> pending_sign_in;
  // The pull that refreshes the mirror: callers that need one while it runs wait for it.
  base::SingleFlight<std::expected<void, std::string>> mirror_pull;
};

std::optional<std::string> session_token(AppState& state);
std::optional<std::string> session_account_id(AppState& state);
SessionStatus session_status_of(const SessionRecord& record);
// Hands a sign-in code to the waiting sign-in; dropped without a word when none waits,
// when a code is already waiting, or when the lock is broken.
void deliver_auth_callback(AppState& state, std::string code);

}  // namespace lumra::state
