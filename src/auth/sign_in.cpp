#include "auth/sign_in.h"

#include <malloc.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "auth/texts.h"
#include "base/diagnostic.h"
#include "base/json_depth.h"

namespace lumra::auth {

using state::parse_exchange_response;
using state::SessionRecord;
using state::SessionStatus;

namespace {

using namespace std::chrono;
using nlohmann::json;

// Replies larger than this are followed by a trim of the allocator's free memory.
constexpr std::size_t kTrimAfterReplyBytes = std::size_t{1} << 20;

// The record that an exchange reply gives, or the text to show. The reply and its parsed
// tree end here.
std::expected<SessionRecord, std::string> read_exchange_reply(base::Response response) {
  std::optional<json> parsed = base::parse_json_limited(response.body);
  if (!parsed) return std::unexpected(std::string(text::kNotUnderstood));
  const json& body = *parsed;
  if (response.status < 200 || response.status > 299) {
    if (body.is_object()) {
      auto error = body.find("error");
      if (error != body.end() && error->is_string())
        return std::unexpected(error->get<std::string>());
    }
    return std::unexpected(std::string(text::kCodeExpired));
  }
  return parse_exchange_response(body);
}

}  // namespace

std::optional<std::string> await_sign_in_code(base::OneSlotReceiver<std::string>& codes,
                                              milliseconds loopback_wait,
                                              milliseconds overall_wait) {
  // The listener lives on to its own deadline after the deep link brought the code, and
  // ends the channel when it goes; the loopback wait is the shorter of the two in use.
  std::string code;
  switch (codes.receive_for(std::min(loopback_wait, overall_wait), code)) {
    case base::OneSlotChannel<std::string>::Status::Received:
      return code;
    case base::OneSlotChannel<std::string>::Status::Ended:
      return std::string();
    case base::OneSlotChannel<std::string>::Status::Empty:
      break;
  }
  if (loopback_wait <= overall_wait) return std::string();
  return std::nullopt;
}

std::expected<SessionStatus, std::string> sign_in(state::AppState& state, state::Desktop& desktop,
                                                  const std::string& provider) {
  return sign_in(state, desktop, provider, SignInOptions{});
}

std::expected<SessionStatus, std::string> sign_in(state::AppState& state, state::Desktop&,
                                                  const std::string& provider,
                                                  const SignInOptions& options) {
  const base::HttpClient& client = state.http_client;
  const std::string port = std::to_string(kLoopbackPort);
  const struct {
    ReturnHost host;
    std::string url;
  } candidates[] = {{ReturnHost::Ipv4Loopback, "http://127.0.0.1:" + port + "/callback"},
                    {ReturnHost::Localhost, "http://localhost:" + port + "/callback"}};

  // Which return address does the server accept?
  std::optional<std::string> return_url;
  ReturnHost return_host = ReturnHost::Ipv4Loopback;
  bool saw_503 = false;
  for (const auto& candidate : candidates) {
    auto start_url = auth_start_url(provider, candidate.url, options.api_origin);
    if (!start_url) return std::unexpected(start_url.error());
    base::Request probe;
    probe.url = *start_url;
    probe.head_only = true;
    auto response = client.send(probe);
    if (!response) return std::unexpected(std::string(text::kNoConnection));
    if (response->status >= 300 && response->status <= 399) {
      return_url = candidate.url;
      return_host = candidate.host;
      break;
    }
    if (response->status == 503) saw_503 = true;
  }
  if (!return_url) {
    if (saw_503) return std::unexpected(std::string(text::kProvidersOff));
    return std::unexpected(std::string(text::kReturnRefused));
  }

  auto listeners = bind_loopback_listeners();
  if (!listeners) return std::unexpected(listeners.error());
  // The browser goes only where our own listener answers: with 127.0.0.1 taken by someone
  // else, the code would be theirs. The bound listeners close on the way out.
  if (auto ours = check_return_host(return_host, listeners->ipv4(), listeners->ipv6()); !ours)
    return std::unexpected(ours.error());
  auto loopback = start_loopback_listener(std::move(*listeners), options.loopback);
  if (!loopback) return std::unexpected(loopback.error());

  // The deep link sends on the listener's channel; once the sign-in returns, its receiving
  // side is gone and later codes are dropped.
  {
    auto pending = state.pending_sign_in.lock();
    if (pending.broken()) return std::unexpected(std::string(text::kStartFailed));
    *pending = loopback->channel();
  }

  auto start_url = auth_start_url(provider, *return_url, options.api_origin);
  if (!start_url) return std::unexpected(start_url.error());
  if (auto opened = options.open_browser(*start_url); !opened)
    return std::unexpected(opened.error());

  auto code = await_sign_in_code(*loopback, options.loopback_wait, options.overall_wait);
  if (!code) return std::unexpected(std::string(text::kNoCodeReturned));
  if (code->empty()) return std::unexpected(std::string(text::kEmptyCode));

  base::Request exchange;
  exchange.method = "POST";
  exchange.url = options.api_origin + "/api/v1/auth/exchange";
  exchange.headers = {{"Content-Type", "application/json"}};
  exchange.body = json{{"code", *code}}.dump();
  auto response = client.send(exchange);
  if (!response && response.error().too_large())
    return std::unexpected(std::string(text::kNotUnderstood));
  if (!response) return std::unexpected(std::string(text::kNoConnection));

  const std::size_t reply_size = response->body.size();
  auto record = read_exchange_reply(std::move(*response));
  // A reply of megabytes leaves its tree's memory with the allocator, which keeps most of it
  // (some 100 MB after the largest reply the client takes); give it back to the system.
  if (reply_size > kTrimAfterReplyBytes) malloc_trim(0);
  if (!record) return std::unexpected(record.error());

  Keyring& keyring = options.keyring ? *options.keyring : system_keyring();
  if (auto saved = save_session(*record, keyring); !saved) return std::unexpected(saved.error());
  SessionStatus status = state::session_status_of(*record);

  {
    auto session = state.session.lock();
    if (session.broken()) return std::unexpected(std::string(text::kSessionNotKept));
    *session = std::move(*record);
  }
  {
    auto mirror = state.cloud_cache.lock();
    if (mirror.broken()) return std::unexpected(std::string(text::kMirrorNotReset));
    *mirror = state::CloudCache{};
  }
  {
    auto pending = state.pending_sign_in.lock();
    if (pending.broken()) return std::unexpected(std::string(text::kFinishFailed));
    pending->reset();
  }
  return status;
}

std::expected<void, std::string> sign_out(state::AppState& state, state::Desktop& desktop) {
  return sign_out(state, desktop, SignOutOptions{});
}

std::expected<void, std::string> sign_out(state::AppState& state, state::Desktop& desktop,
                                          const SignOutOptions& options) {
  if (auto token = state::session_token(state)) {
    base::Request logout;
    logout.method = "POST";
    logout.url = options.api_origin + "/api/v1/auth/logout";
    logout.headers = {{"Authorization", "Bearer " + *token}};
    (void)state.http_client.send(logout);  // the outcome is not looked at
  }
  delete_session(options.keyring ? *options.keyring : system_keyring());
  // The account's records that the web client kept in its storage go with the session.
  if (auto removed = desktop.remove_site_data(options.web_origin); !removed)
    base::write_stderr_line("lumra website data delete failed: " + removed.error());
  {
    auto session = state.session.lock();
    if (!session.broken()) session->reset();
  }
  {
    auto mirror = state.cloud_cache.lock();
    if (!mirror.broken()) *mirror = state::CloudCache{};
  }
  desktop.navigate_main_window("");
  return {};
}

void restore_session(state::AppState& state, Keyring& keyring) {
  auto record = load_session(keyring);
  if (!record) return;
  auto session = state.session.lock();
  if (!session.broken()) *session = std::move(*record);
}

}  // namespace lumra::auth
