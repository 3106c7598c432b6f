// The sign-in and sign-out command bodies. The shell's dispatcher runs them on a worker
// thread; they block that thread while they wait.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "auth/callback.h"
#include "auth/loopback.h"
#include "auth/session_store.h"
#include "state/app_state.h"
#include "state/desktop.h"
#include "state/session_record.h"
#include "config/build_config.h"

namespace lumra::auth {

// What a test may change; the defaults are the program's own.
struct SignInOptions {
  std::string api_origin = build::kApiOrigin;
  std::function<std::expected<void, std::string>(const std::string& url)> open_browser =
      open_sign_in_browser;
  std::chrono::milliseconds loopback_wait{std::chrono::seconds(170)};
  std::chrono::milliseconds overall_wait{std::chrono::seconds(180)};
  LoopbackOptions loopback;
  Keyring* keyring = nullptr;  // null: the desktop's keyring
};

struct SignOutOptions {
  std::string api_origin = build::kApiOrigin;
  // The web client's origin, whose stored data goes with the session.
  std::string web_origin = build::kWebOrigin;
  Keyring* keyring = nullptr;  // null: the desktop's keyring
};

// Signs in through the system browser with the provider "google" or "apple".
std::expected<state::SessionStatus, std::string> sign_in(state::AppState& state,
                                                         state::Desktop& desktop,
                                                         const std::string& provider);
std::expected<state::SessionStatus, std::string> sign_in(state::AppState& state,
                                                         state::Desktop& desktop,
                                                         const std::string& provider,
                                                         const SignInOptions& options);

// Waits for the first code from the deep link or the loopback listener, which both send on
// codes. The empty string when the loopback wait passed or the listener ended without a
// code; none on the overall time-out (only when it is the shorter wait).
std::optional<std::string> await_sign_in_code(base::OneSlotReceiver<std::string>& codes,
                                              std::chrono::milliseconds loopback_wait,
                                              std::chrono::milliseconds overall_wait);

// Ends the session: logout request, stored session and the web client's stored data
// deleted, session and mirror forgotten, the start page shown. Never fails.
std::expected<void, std::string> sign_out(state::AppState& state, state::Desktop& desktop);
std::expected<void, std::string> sign_out(state::AppState& state, state::Desktop& desktop,
                                          const SignOutOptions& options);

// Start-up: the stored session put into the state (dropped when the lock is broken).
void restore_session(state::AppState& state, Keyring& keyring = system_keyring());

}  // namespace lumra::auth
