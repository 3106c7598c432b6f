/*
 * Builds the shared state on the shared client's configuration and reads session values and hands
 * sign-in codes on under their locks, treating a broken lock like an absent value.
 */
#include "state/app_state.h"

#include "state/http_configs.h"

namespace lumra::state {

AppState::AppState() : http_client(lumra::state::shared_client_config()) {}

std::optional<std::string> session_token(AppState& state) {
  auto guard = state.session.lock();
  if (guard.broken() || !guard->has_value()) return std::nullopt;
  return (*guard)->token;
}

std::optional<std::string> session_account_id(AppState& state) {
  auto guard = state.session.lock();
  if (guard.broken() || !guard->has_value()) return std::nullopt;
  return (*guard)->accountId;
}

SessionStatus session_status_of(const SessionRecord& record) {
  return SessionStatus{true, record.label, record.email};
}

void deliver_auth_callback(AppState& state, std::string code) {
  auto guard = state.pending_sign_in.lock();
  // A null pointer means no sign-in waits; try_send's refusal of a second code is ignored.
  if (guard.broken() || !*guard) return;
  (*guard)->try_send(std::move(code));
}

}  // namespace lumra::state
