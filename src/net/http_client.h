// One HTTP client type over libcurl. The shared client (User-Agent, 25 s, no redirects)
// and the probe client (8 s) are two configurations of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumra::net {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;   // sent as given
  std::string body;  // sent when not empty, or always for POST
  // Stop after the response head: the status and headers arrive, the body is not read.
  bool head_only = false;
};

struct Response {
  long status = 0;
  Headers headers;  // names as the server wrote them
  std::string body;
  // Case-insensitive lookup of the first header with this name.
  std::optional<std::string> header(std::string_view name) const;
};

// Why a request brought no response.
struct SendError {
  enum class Kind {
    Transport,  // no reply: refused, time-out, TLS, name resolution
    TooLarge,   // the reply passed the client's size cap; the transfer was cut off
  };
  Kind kind = Kind::Transport;
  std::string text;
  bool too_large() const { return kind == Kind::TooLarge; }
};

struct ClientConfig {
  std::optional<std::string> user_agent;
  // Whole request, from connecting until the response is read; zero means no limit.
  std::chrono::milliseconds timeout{0};
  bool follow_redirects = false;
  // Largest reply accepted, head and body together; zero means no limit. A reply that
  // announces or reaches more is cut off at once and what was read is freed.
  std::size_t max_reply_bytes = 0;
  // Extra PEM certificate to trust beside the system's (the local build's test certificate).
  std::string extra_ca_file;
};

class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(ClientConfig config);

  const ClientConfig& config() const { return config_; }

  // Transport failures (refused, time-out, TLS) and replies over the size cap come back as
  // the error; any HTTP status, redirects included, is a response.
  std::expected<Response, SendError> send(const Request& request) const;

 private:
  ClientConfig config_;
};

// Takes one line of a response head, as the transport hands it over (line break included):
// a status line starts the headers over, a "name: value" line adds one, any other line is
// passed over. True for the blank line that ends the head.
bool read_head_line(Headers& headers, std::string_view line);

// The shared client's reply cap. Its largest replies are sync pages of 200 records: records
// this program writes stay under 3 KiB, so 8 MiB leaves 40 KiB per record.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{8} << 20;

// The shared client's configuration: User-Agent "LumraDesktop/" and the version, 25 s, no
// redirects, replies of at most kMaxReplyBytes.
ClientConfig shared_client_config();
// The reachability probe's configuration: 8 s, no User-Agent, redirects not followed.
ClientConfig probe_client_config();

}  // namespace lumra::net
