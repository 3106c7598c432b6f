#include "base/http_client.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/curl_library.h"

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
  const curl::Library* lib = nullptr;
  CURL* handle = nullptr;
  std::size_t received = 0;
  bool head_done = false;
  bool body_started = false;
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
  if (!sink->body_started) {
    sink->body_started = true;
    // A capped client takes an announced length that fits under the cap in one piece, rather
    // than copying the body each time it outgrows its room.
    curl_off_t length = -1;
    if (sink->limit > 0 &&
        sink->lib->easy_getinfo(sink->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length > 0 && static_cast<std::size_t>(length) <= sink->limit)
      sink->response->body.reserve(static_cast<std::size_t>(length));
  }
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

// An easy handle and the multi handle that runs it, made once and lent to one request at a
// time. Every option is set again for each request after a reset, so nothing of one request
// reaches the next; what the handles keep for themselves (buffers, the multi handle's wake-up
// pair) is made once instead of for every request. Connections live in the shared cache above,
// not in the handles.
struct Handles {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

class HandlePool {
 public:
  // Idle handles, or new ones; none when libcurl cannot make them.
  std::optional<Handles> take(const curl::Library& c) {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        Handles h = idle_.back();
        idle_.pop_back();
        return h;
      }
    }
    Handles h{c.easy_init(), c.multi_init()};
    if (h.easy && h.multi) return h;
    destroy(c, h);
    return std::nullopt;
  }

  // Takes back handles that run no transfer: reset, so that they point at nothing of the
  // request that used them, and kept while few are idle.
  void give_back(const curl::Library& c, Handles h) {
    c.easy_reset(h.easy);
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMostIdle) {
        idle_.push_back(h);
        return;
      }
    }
    destroy(c, h);
  }

 private:
  // As many as requests of the process usually run at once.
  static constexpr std::size_t kMostIdle = 4;

  static void destroy(const curl::Library& c, Handles h) {
    if (h.multi) c.multi_cleanup(h.multi);
    if (h.easy) c.easy_cleanup(h.easy);
  }

  std::mutex mutex_;
  std::vector<Handles> idle_;
};

HandlePool& handle_pool() {
  static auto* pool = new HandlePool;  // lives as long as the process, like the share
  return *pool;
}

// One request on lent handles: set up from the client's configuration, run by the caller (a
// step at a time, or to its end), then read into the outcome. Lives at a fixed address while
// the transfer runs, for the callbacks. Dropped unfinished, the transfer is abandoned and its
// connection closed.
class Exchange {
 public:
  Exchange(const ClientConfig& config, const Request& request)
      : config_(config), request_(request), sink_{&response_, &request_, config.max_reply_bytes} {}
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;
  ~Exchange() {
    if (!lib_) return;
    if (added_) lib_->multi_remove_handle(handles_.multi, handles_.easy);
    if (handles_.easy) handle_pool().give_back(*lib_, handles_);
    lib_->slist_free_all(list_);
  }

  // Sets every option and hands the request to its multi handle; or why it cannot go.
  std::expected<void, SendError> prepare();
  // Runs the transfer as far as it goes without waiting: on an open connection, the request
  // is sent.
  void step() {
    int running = 0;
    lib_->multi_perform(handles_.multi, &running);
  }
  // Runs the transfer to its end: what it came to. The body is read into `room` when nothing
  // of it has arrived yet.
  std::expected<Response, SendError> finish(std::string room = {});

 private:
  // What the transfer came to, given libcurl's code for it.
  std::expected<Response, SendError> outcome(CURLcode rc);

  const ClientConfig& config_;
  const Request& request_;
  Response response_;
  Sink sink_;
  char error_[CURL_ERROR_SIZE] = {0};
  struct curl_slist* list_ = nullptr;
  const curl::Library* lib_ = nullptr;  // set once the library is open
  Handles handles_;
  bool added_ = false;
};

std::expected<void, SendError> Exchange::prepare() {
  lib_ = curl::library();
  if (!lib_) return transport_error(curl::load_error());
  const curl::Library& c = *lib_;
  const Request& request = request_;
  // A header that carries a line break would smuggle headers of its own into the request.
  for (const auto& [name, value] : request.headers)
    if (has_line_break(name) || has_line_break(value))
      return transport_error("a request header holds a line break");
  auto lent = handle_pool().take(c);
  if (!lent) return transport_error("could not start an HTTP request");
  handles_ = *lent;
  CURL* h = handles_.easy;
  sink_.lib = lib_;
  sink_.handle = h;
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
  if (c.multi_add_handle(handles_.multi, h) != CURLM_OK)
    return transport_error("could not start an HTTP request");
  added_ = true;
  return {};
}

std::expected<Response, SendError> Exchange::finish(std::string room) {
  if (response_.body.empty() && room.capacity() > response_.body.capacity()) {
    room.clear();
    response_.body.swap(room);
  }
  const curl::Library& c = *lib_;
  CURLM* multi = handles_.multi;
  for (;;) {
    int running = 0;
    if (CURLMcode mc = c.multi_perform(multi, &running); mc != CURLM_OK)
      return transport_error(c.multi_strerror(mc));
    if (running == 0) break;
    // Sleeps until the connection has something or a timer of the transfer is due (its time
    // limit among them); the second is only an upper bound.
    if (CURLMcode mc = c.multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK)
      return transport_error(c.multi_strerror(mc));
  }
  CURLcode rc = CURLE_RECV_ERROR;
  int left = 0;
  while (CURLMsg* message = c.multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == handles_.easy)
      rc = message->data.result;
  }
  return outcome(rc);
}

std::expected<Response, SendError> Exchange::outcome(CURLcode rc) {
  const Request& request = request_;
  lib_->easy_getinfo(handles_.easy, CURLINFO_RESPONSE_CODE, &response_.status);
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
  if (auto prepared = exchange.prepare(); !prepared) return std::unexpected(prepared.error());
  return exchange.finish();
}

struct HttpTransfer::State {
  State(const ClientConfig& c, Request r)
      : config(c), request(std::move(r)), exchange(config, request) {}

  ClientConfig config;  // a transfer may outlive its client
  Request request;
  Exchange exchange;
  std::optional<SendError> failed;  // before anything was sent
  bool finished = false;
};

HttpTransfer::HttpTransfer(std::unique_ptr<State> state) : state_(std::move(state)) {}
HttpTransfer::~HttpTransfer() = default;

std::unique_ptr<HttpTransfer> HttpClient::start(Request request) const {
  auto state = std::make_unique<HttpTransfer::State>(config_, std::move(request));
  HttpTransfer::State& s = *state;
  auto transfer = std::unique_ptr<HttpTransfer>(new HttpTransfer(std::move(state)));
  if (auto prepared = s.exchange.prepare(); !prepared) {
    s.failed = std::move(prepared.error());
    return transfer;
  }
  s.exchange.step();
  return transfer;
}

std::expected<Response, SendError> HttpTransfer::finish(std::string room) {
  State& s = *state_;
  if (s.finished) return std::unexpected(SendError{SendError::Kind::Transport, "finished already"});
  s.finished = true;
  if (s.failed) return std::unexpected(std::move(*s.failed));
  return s.exchange.finish(std::move(room));
}

}  // namespace base
