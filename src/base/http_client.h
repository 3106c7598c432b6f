// One HTTP client type over libcurl. The shared client (User-Agent, 25 s, no redirects)
// and the probe client (8 s) are configurations of it.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers{};   // sent as given
  std::string body{};  // sent when not empty, or always for POST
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
  // With follow_redirects: the most redirects followed by one request.
  long max_redirects = 5;
  // Largest reply accepted, head and body together; zero means no limit. A reply that
  // announces or reaches more is cut off at once and what was read is freed.
  std::size_t max_reply_bytes = 0;
  // Extra PEM certificate to trust beside the system's (the local build's test certificate).
  std::string extra_ca_file;
};

// A request under way, started by HttpClient::start. The request goes out at once when the
// connection it needs is open and free; the reply is read by finish(), so the caller can work
// meanwhile on the same thread. Dropped unfinished, the transfer is abandoned (its connection
// closed).
class HttpTransfer {
 public:
  ~HttpTransfer();
  HttpTransfer(const HttpTransfer&) = delete;
  HttpTransfer& operator=(const HttpTransfer&) = delete;

  // Waits for the reply: what send would have given for the request. Once only. `room`, a
  // string whose content is no longer needed (the body of an earlier reply, say), lends its
  // memory to this reply's body, so that a series of large replies does not take fresh memory
  // for each.
  std::expected<Response, SendError> finish(std::string room = {});

 private:
  friend class HttpClient;
  struct State;
  explicit HttpTransfer(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class HttpClient {
 public:
  HttpClient() = default;
  explicit HttpClient(ClientConfig config);

  const ClientConfig& config() const { return config_; }

  // Transport failures (refused, time-out, TLS) and replies over the size cap come back as
  // the error; any HTTP status, redirects included, is a response.
  std::expected<Response, SendError> send(const Request& request) const;
  // The same request and rules as send, with the reply read later (see HttpTransfer).
  std::unique_ptr<HttpTransfer> start(Request request) const;

 private:
  ClientConfig config_;
};

// Takes one line of a response head, as the transport hands it over (line break included):
// a status line starts the headers over, a "name: value" line adds one, any other line is
// passed over. True for the blank line that ends the head.
bool read_head_line(Headers& headers, std::string_view line);

}  // namespace base
