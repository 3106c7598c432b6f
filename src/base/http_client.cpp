#include "base/http_client.h"

#include "base/curl_library.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>

namespace base {
namespace {

// Connections, TLS sessions and name look-ups are shared by every request of the process,
// so that a paged pull does not pay a new TLS handshake per page. libcurl only reuses a
// connection whose TLS settings match the request's.
class Share {
 public:
  explicit Share(const curl::Library& c) : handle_(c.share_init()) {
    c.share_setopt(handle_, CURLSHOPT_LOCKFUNC, lock);
    c.share_setopt(handle_, CURLSHOPT_UNLOCKFUNC, unlock);
    c.share_setopt(handle_, CURLSHOPT_USERDATA, this);
    c.share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    c.share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    c.share_setopt(handle_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  CURLSH* get() const { return handle_; }

 private:
  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->mutexes_[index(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->mutexes_[index(data)].unlock();
  }
  static std::size_t index(curl_lock_data data) {
    auto i = static_cast<std::size_t>(data);
    return i < kLocks ? i : 0;
  }
  static constexpr std::size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* handle_;
  std::mutex mutexes_[kLocks];
};

CURLSH* shared_handle(const curl::Library& c) {
  static Share* share = new Share(c);  // lives as long as the process
  return share->get();
}

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos ||
         text.find('\0') != std::string_view::npos;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

struct Sink {
  Response* response;
  const Request* request;
  std::size_t limit;  // zero: no cap
  std::size_t received = 0;
  bool head_done = false;
  bool too_large = false;

  // Counts bytes of the reply; false once they pass the cap.
  bool take(std::size_t n) {
    received += n;
    if (limit == 0 || received <= limit) return true;
    too_large = true;
    // Give the memory back now, not when the caller drops the failure.
    std::string().swap(response->body);
    response->headers.clear();
    response->headers.shrink_to_fit();
    return false;
  }
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const Request& request = *sink->request;
  const std::size_t n = size * count;
  if (request.head_only) return 0;  // abort: the head is all we wanted
  if (!sink->take(n)) return 0;     // abort: over the client's cap
  sink->response->body.append(data, n);
  return n;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  if (!sink->take(size * count)) return 0;
  if (read_head_line(sink->response->headers, std::string_view(data, size * count)))
    sink->head_done = true;
  return size * count;
}

}  // namespace

bool read_head_line(Headers& headers, std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response head (after 100 Continue, say): start over.
    headers.clear();
    return false;
  }
  if (line.empty()) return true;
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    headers.emplace_back(std::string(name), std::string(value));
  }
  return false;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return value;
  return std::nullopt;
}

namespace {

std::unexpected<SendError> transport_error(std::string text) {
  return std::unexpected(SendError{SendError::Kind::Transport, std::move(text)});
}

// One request on its own handle: set up from the client's configuration, performed by the
// caller (at once or through a multi handle), then read into the outcome. Lives at a fixed
// address while the transfer runs, for the callbacks.
class Exchange {
 public:
  Exchange(const ClientConfig& config, const Request& request)
      : config_(config), request_(request), sink_{&response_, &request_, config.max_reply_bytes} {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (!lib_) return;
    if (curl_) lib_->easy_cleanup(curl_);
    lib_->slist_free_all(list_);
  }

  // The handle with every option set, or why there is none.
  std::expected<CURL*, SendError> prepare();
  // What the transfer came to, given libcurl's code for it.
  std::expected<Response, SendError> outcome(CURLcode rc);

 private:
  const ClientConfig& config_;
  const Request& request_;
  Response response_;
  Sink sink_;
  char error_[CURL_ERROR_SIZE] = {0};
  struct curl_slist* list_ = nullptr;
  const curl::Library* lib_ = nullptr;  // set once the library is open
  CURL* curl_ = nullptr;
};

std::expected<CURL*, SendError> Exchange::prepare() {
  lib_ = curl::library();
  if (!lib_) return transport_error(curl::load_error());
  const curl::Library& c = *lib_;
  const Request& request = request_;
  // A header that carries a line break would smuggle headers of its own into the request.
  for (const auto& [name, value] : request.headers)
    if (has_line_break(name) || has_line_break(value))
      return transport_error("a request header holds a line break");
  curl_ = c.easy_init();
  if (!curl_) return transport_error("could not start an HTTP request");
  CURL* h = curl_;

  c.easy_setopt(h, CURLOPT_URL, request.url.c_str());
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, error_);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_SHARE, shared_handle(c));
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, config_.follow_redirects ? 1L : 0L);
  if (config_.follow_redirects) c.easy_setopt(h, CURLOPT_MAXREDIRS, config_.max_redirects);
  if (config_.timeout.count() > 0)
    c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(config_.timeout.count()));
  if (config_.user_agent) c.easy_setopt(h, CURLOPT_USERAGENT, config_.user_agent->c_str());
  if (!config_.extra_ca_file.empty()) {
    // Trust the test certificate in addition to the system store.
    c.easy_setopt(h, CURLOPT_CAINFO, config_.extra_ca_file.c_str());
  }
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &sink_);
  c.easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  c.easy_setopt(h, CURLOPT_HEADERDATA, &sink_);
  // A body announced larger than the cap is refused before any of it is read; one that
  // comes without its length is cut off by the callbacks.
  if (config_.max_reply_bytes > 0 && !request.head_only)
    c.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(config_.max_reply_bytes));

  if (request.method == "GET") {
    c.easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (request.method == "POST") {
    c.easy_setopt(h, CURLOPT_POST, 1L);
  } else {
    c.easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.method != "GET" || !request.body.empty()) {
    c.easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    c.easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  }

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    list_ = c.slist_append(list_, (name + ": " + value).c_str());
    has_content_type = has_content_type || iequals(name, "Content-Type");
  }
  // libcurl labels every body it sends as a form; a request names its own media type, and
  // one without a body (an empty POST still says "Content-Length: 0") has none.
  if (!has_content_type) list_ = c.slist_append(list_, "Content-Type:");
  // Never send "Expect: 100-continue"; the bodies are small.
  list_ = c.slist_append(list_, "Expect:");
  c.easy_setopt(h, CURLOPT_HTTPHEADER, list_);
  return h;
}

std::expected<Response, SendError> Exchange::outcome(CURLcode rc) {
  const Request& request = request_;
  lib_->easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response_.status);
  if (sink_.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(SendError{
        SendError::Kind::TooLarge,
        "the reply is larger than " + std::to_string(config_.max_reply_bytes) + " bytes"});
  }
  if (rc == CURLE_WRITE_ERROR && request.head_only && response_.status != 0)
    return std::move(response_);
  if (rc != CURLE_OK) return transport_error(error_[0] ? error_ : lib_->easy_strerror(rc));
  return std::move(response_);
}

}  // namespace

HttpClient::HttpClient(ClientConfig config) : config_(std::move(config)) {}

std::expected<Response, SendError> HttpClient::send(const Request& request) const {
  Exchange exchange(config_, request);
  auto handle = exchange.prepare();
  if (!handle) return std::unexpected(std::move(handle.error()));
  return exchange.outcome(curl::library()->easy_perform(*handle));
}

struct HttpTransfer::State {
  State(const ClientConfig& c, Request r)
      : config(c), request(std::move(r)), exchange(config, request) {}
  ~State() {
    if (!multi) return;
    const curl::Library& c = *curl::library();
    if (easy) c.multi_remove_handle(multi, easy);
    c.multi_cleanup(multi);
  }

  ClientConfig config;  // a transfer may outlive its client
  Request request;
  Exchange exchange;
  std::optional<SendError> failed;  // before anything was sent
  CURL* easy = nullptr;             // owned by the exchange
  CURLM* multi = nullptr;
  bool finished = false;
};

HttpTransfer::HttpTransfer(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpTransfer::~HttpTransfer() = default;

std::unique_ptr<HttpTransfer> HttpClient::start(Request request) const {
  auto state = std::make_unique<HttpTransfer::State>(config_, std::move(request));
  HttpTransfer::State& s = *state;
  auto transfer = std::unique_ptr<HttpTransfer>(new HttpTransfer(std::move(state)));
  auto handle = s.exchange.prepare();
  if (!handle) {
    s.failed = std::move(handle.error());
    return transfer;
  }
  const curl::Library& c = *curl::library();
  s.easy = *handle;
  s.multi = c.multi_init();
  if (!s.multi || c.multi_add_handle(s.multi, s.easy) != CURLM_OK) {
    s.failed = SendError{SendError::Kind::Transport, "could not start an HTTP request"};
    return transfer;
  }
  // As far as it goes without waiting: on an open connection, the request is sent.
  int running = 0;
  c.multi_perform(s.multi, &running);
  return transfer;
}

std::expected<Response, SendError> HttpTransfer::finish() {
  State& s = *state_;
  if (s.finished) return std::unexpected(SendError{SendError::Kind::Transport, "finished already"});
  s.finished = true;
  if (s.failed) return std::unexpected(std::move(*s.failed));
  const curl::Library& c = *curl::library();
  for (;;) {
    int running = 0;
    if (CURLMcode mc = c.multi_perform(s.multi, &running); mc != CURLM_OK)
      return transport_error(c.multi_strerror(mc));
    if (running == 0) break;
    // The transfer's own time limits end it; the wait only sleeps until there is something to do.
    if (CURLMcode mc = c.multi_poll(s.multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK)
      return transport_error(c.multi_strerror(mc));
  }
  CURLcode rc = CURLE_RECV_ERROR;
  int left = 0;
  while (CURLMsg* message = c.multi_info_read(s.multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == s.easy) rc = message->data.result;
  }
  return s.exchange.outcome(rc);
}

}  // namespace base
