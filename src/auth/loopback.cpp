#include "auth/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>
#include <thread>
#include <vector>

#include "auth/callback.h"
#include "auth/texts.h"
#include "base/diagnostic.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "base/utf8.h"

namespace lumra::auth {
namespace {

constexpr std::size_t kReadLimit = 4096;
// Connections waiting for their request at the same time.
constexpr std::size_t kMaxPending = 32;

const char kPageStart[] =
    "<!doctype html><html lang=\"ar\" dir=\"rtl\"><meta charset=\"utf-8\"><title>لومرا</title>"
    "<body style=\"font-family:sans-serif\"><p>";
const char kPageEnd[] = "</p></body></html>";

std::string reply_for(std::string_view message) {
  std::string body = std::string(kPageStart) + std::string(message) + kPageEnd;
  return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// Binds one listener; on failure the error number.
std::expected<base::UniqueFd, int> bind_listener(bool v6) {
  base::UniqueFd fd(::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return std::unexpected(errno);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  int rc;
  if (v6) {
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(kLoopbackPort);
    addr.sin6_addr = in6addr_loopback;
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } else {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kLoopbackPort);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  }
  if (rc != 0 || ::listen(fd.get(), 128) != 0) return std::unexpected(errno);
  return fd;
}

// Writes the reply without waiting: a few hundred bytes always fit into a fresh
// connection's send buffer, and a peer that can't take them gets no more.
void send_reply(int fd, const std::string& reply) {
  const char* data = reply.data();
  std::size_t left = reply.size();
  while (left > 0) {
    ssize_t sent = ::send(fd, data, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) break;
    data += sent;
    left -= static_cast<std::size_t>(sent);
  }
}

// Answers a connection with what its one read brought (nothing after its time-out) and
// closes it; the code when the request carried one.
std::optional<std::string> answer(base::UniqueFd fd, std::string_view bytes) {
  LoopbackReply reply = handle_loopback_request(bytes);
  send_reply(fd.get(), reply.reply);
  return reply.code;
}

using Clock = std::chrono::steady_clock;

// An accepted connection whose request has not arrived yet.
struct Pending {
  base::UniqueFd fd;
  Clock::time_point read_deadline;
};

enum class ReadOutcome { NotYet, Served };

// The one read of a connection, without waiting: NotYet when no byte has arrived, else
// the connection is answered and closed.
ReadOutcome try_serve(base::UniqueFd& fd, std::optional<std::string>& code) {
  char buffer[kReadLimit] = {};
  ssize_t n;
  do {
    n = ::recv(fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadOutcome::NotYet;
  // A read error counts as no bytes; so does the end of the stream.
  code = answer(std::move(fd), std::string_view(buffer, n > 0 ? static_cast<std::size_t>(n) : 0));
  return ReadOutcome::Served;
}

int poll_timeout_ms(Clock::time_point now, Clock::time_point until) {
  if (until <= now) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
  return static_cast<int>(std::min<long long>(ms, 60000));
}

// Serves connections side by side on one thread: every accepted connection waits for its
// one read at most the read time-out, and at most kMaxPending of them wait at once; when a
// new one comes and all places are taken, the one that has waited longest is answered as
// if its time had run out. A client that keeps idle connections open therefore never
// keeps another's request out.
void loopback_listener_loop(std::vector<base::UniqueFd> listeners,
                            std::shared_ptr<base::OneSlotChannel<std::string>> channel,
                            LoopbackOptions options) {
  const auto deadline = Clock::now() + options.deadline;
  std::deque<Pending> pending;  // in the order of accepting: the oldest first
  std::optional<std::string> code;
  std::vector<pollfd> polled;

  while (!code) {
    auto now = Clock::now();
    if (now >= deadline) break;

    // Requests that did not come in time get the waiting page.
    while (!pending.empty() && pending.front().read_deadline <= now) {
      (void)answer(std::move(pending.front().fd), {});
      pending.pop_front();
    }

    Clock::time_point wake = deadline;
    if (!pending.empty()) wake = std::min(wake, pending.front().read_deadline);
    polled.clear();
    for (const base::UniqueFd& listener : listeners) polled.push_back({listener.get(), POLLIN, 0});
    for (const Pending& p : pending) polled.push_back({p.fd.get(), POLLIN, 0});
    int ready = ::poll(polled.data(), polled.size(), poll_timeout_ms(now, wake));
    if (ready < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(options.idle_sleep);
      continue;
    }
    if (ready == 0) continue;

    // First the connections whose request has arrived, in the order they were accepted.
    std::size_t index = listeners.size();
    for (auto it = pending.begin(); it != pending.end(); ++index) {
      if (polled[index].revents == 0) {
        ++it;
        continue;
      }
      if (try_serve(it->fd, code) == ReadOutcome::NotYet) {
        ++it;
        continue;
      }
      it = pending.erase(it);
      if (code) break;
    }
    if (code) break;

    // Then new connections, each read at once when its request is already there.
    bool accept_failed = false;
    for (std::size_t i = 0; i < listeners.size() && !code; ++i) {
      if (polled[i].revents == 0) continue;
      while (!code) {
        int accepted;
        do {
          accepted = ::accept4(listeners[i].get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        } while (accepted < 0 && errno == EINTR);
        base::UniqueFd fd(accepted);
        if (!fd) {
          if (errno != EAGAIN && errno != EWOULDBLOCK) {
            base::write_stderr_line("lumra loopback accept failed: " + base::errno_text(errno));
            accept_failed = true;
          }
          break;
        }
        if (try_serve(fd, code) == ReadOutcome::Served) continue;
        if (pending.size() >= kMaxPending) {
          (void)answer(std::move(pending.front().fd), {});
          pending.pop_front();
        }
        pending.push_back({std::move(fd), Clock::now() + options.read_timeout});
      }
    }
    // A failing accept (out of descriptors, say) is not retried at full speed.
    if (accept_failed && !code) std::this_thread::sleep_for(options.idle_sleep);
  }

  // Nobody may be receiving any more, or a deep-link code came first.
  if (code) (void)channel->try_send(std::move(*code));
  // Every descriptor is closed before the channel ends: whoever sees it end finds the port free.
  pending.clear();
  listeners.clear();
  channel->end();
}

}  // namespace

std::string loopback_request_target(std::string_view bytes) {
  std::string text = base::utf8_lossy(bytes);
  std::string_view line(text);
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  // The second word, words being separated by runs of Unicode white space.
  std::size_t i = 0;
  int word = 0;
  while (i < line.size()) {
    while (i < line.size()) {
      std::size_t ws = base::white_space_at(line, i);
      if (ws == 0) break;
      i += ws;
    }
    if (i >= line.size()) break;
    std::size_t start = i;
    while (i < line.size() && base::white_space_at(line, i) == 0)
      i += base::decode_utf8(line, i).size;
    if (++word == 2) return std::string(line.substr(start, i - start));
  }
  return "/";
}

LoopbackReply handle_loopback_request(std::string_view bytes) {
  std::string url =
      "http://127.0.0.1:" + std::to_string(kLoopbackPort) + loopback_request_target(bytes);
  LoopbackReply out;
  out.code = parse_auth_callback(url);
  out.reply = reply_for(out.code ? text::kSignedInPage : text::kWaitingPage);
  return out;
}

std::expected<LoopbackListeners, std::string> bind_loopback_listeners() {
  LoopbackListeners listeners;
  bool address_in_use = false;
  for (bool v6 : {false, true}) {
    const char* host = v6 ? "::1" : "127.0.0.1";
    LoopbackBind& outcome = v6 ? listeners.ipv6_ : listeners.ipv4_;
    auto bound = bind_listener(v6);
    if (!bound) {
      base::write_stderr_line(std::string("lumra loopback bind ") + host + ":" +
                              std::to_string(kLoopbackPort) +
                              " failed: " + base::errno_text(bound.error()));
      outcome.error = bound.error();
      if (bound.error() == EADDRINUSE) address_in_use = true;
      continue;
    }
    int flags = ::fcntl(bound->get(), F_GETFL);
    if (flags < 0 || ::fcntl(bound->get(), F_SETFL, flags | O_NONBLOCK) != 0)
      return std::unexpected(std::string(text::kPortNotReady));  // closes the bound ones
    outcome.bound = true;
    listeners.fds_.push_back(std::move(*bound));
  }
  if (listeners.fds_.empty()) {
    if (address_in_use) return std::unexpected(std::string(text::kPortBusy));
    return std::unexpected(std::string(text::kPortNotOpened));
  }
  return listeners;
}

std::expected<void, std::string> check_return_host(ReturnHost host, LoopbackBind ipv4,
                                                   LoopbackBind ipv6) {
  auto refused = [](int error) {
    return std::unexpected(
        std::string(error == EADDRINUSE ? text::kPortBusy : text::kPortNotOpened));
  };
  if (!ipv4.bound) return refused(ipv4.error);
  if (host == ReturnHost::Localhost && !ipv6.bound && ipv6.error == EADDRINUSE)
    return refused(ipv6.error);
  return {};
}

std::expected<base::OneSlotReceiver<std::string>, std::string> start_loopback_listener(
    LoopbackListeners listeners, const LoopbackOptions& options) {
  base::OneSlotReceiver<std::string> receiver;
  try {
    // The thread owns the listeners; when it can't start, they close with its arguments.
    std::thread(loopback_listener_loop, std::move(listeners.fds_), receiver.channel(), options)
        .detach();
  } catch (const std::system_error&) {
    return std::unexpected(std::string(text::kPortNotOpened));
  }
  return receiver;
}

std::expected<base::OneSlotReceiver<std::string>, std::string> start_loopback_listener(
    const LoopbackOptions& options) {
  auto listeners = bind_loopback_listeners();
  if (!listeners) return std::unexpected(listeners.error());
  return start_loopback_listener(std::move(*listeners), options);
}

}  // namespace lumra::auth
