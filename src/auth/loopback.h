// The loopback listener of a browser sign-in: 127.0.0.1 and ::1, port 47623, one short
// Arabic page per request, ends with the first valid sign-in code or after its deadline.
// Connections are served side by side, so idle ones never keep a browser's request out.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/one_slot_channel.h"
#include "base/unique_fd.h"

namespace lumra::auth {

struct LoopbackOptions {
  std::chrono::milliseconds deadline{std::chrono::seconds(180)};
  // How long an accepted connection may take to send its request.
  std::chrono::milliseconds read_timeout{std::chrono::seconds(5)};
  // The pause after an accept that failed for another reason than "nobody waits".
  std::chrono::milliseconds idle_sleep{40};
};

// How binding one loopback address went: bound, else the bind's error number.
struct LoopbackBind {
  bool bound = false;
  int error = 0;
};

// The listeners of one sign-in, bound and not yet served; dropping them closes them.
class LoopbackListeners {
 public:
  LoopbackBind ipv4() const { return ipv4_; }
  LoopbackBind ipv6() const { return ipv6_; }

 private:
  friend std::expected<LoopbackListeners, std::string> bind_loopback_listeners();
  friend std::expected<base::OneSlotReceiver<std::string>, std::string> start_loopback_listener(
      LoopbackListeners listeners, const LoopbackOptions& options);
  std::vector<base::UniqueFd> fds_;  // in binding order: 127.0.0.1, then ::1
  LoopbackBind ipv4_;
  LoopbackBind ipv6_;
};

// Binds 127.0.0.1 and then ::1, writing each failed bind to standard error; the Arabic text
// of the failure when neither could be bound or a bound one could not be set up.
std::expected<LoopbackListeners, std::string> bind_loopback_listeners();

// The host that the browser is sent back to.
enum class ReturnHost { Ipv4Loopback, Localhost };

// Whether a browser sent to this host can reach only our listeners: 127.0.0.1 must be ours,
// and for localhost, which a browser may resolve to ::1 first, ::1 may not be held by anyone
// else (an address this machine lacks is no danger). The Arabic text to end the sign-in
// with when it can't.
std::expected<void, std::string> check_return_host(ReturnHost host, LoopbackBind ipv4,
                                                   LoopbackBind ipv6);

// Starts the listener thread with the bound listeners; the receiving side of the channel it
// sends the code on (the deep link sends on the same one), or the Arabic text of the
// failure. The thread ends the channel as it ends.
std::expected<base::OneSlotReceiver<std::string>, std::string> start_loopback_listener(
    LoopbackListeners listeners, const LoopbackOptions& options = {});

// Both steps at once: binds the listeners and starts the thread.
std::expected<base::OneSlotReceiver<std::string>, std::string> start_loopback_listener(
    const LoopbackOptions& options = {});

// What one request gets: the whole HTTP reply, and the sign-in code when it carried one.
struct LoopbackReply {
  std::string reply;
  std::optional<std::string> code;
};

// The handling of the bytes of one read (at most 4096 of them): the request target is
// taken from the request line and checked as a callback on the loopback address.
LoopbackReply handle_loopback_request(std::string_view bytes);

// The request target of a request's bytes: the second word of the first line, else "/".
std::string loopback_request_target(std::string_view bytes);

}  // namespace lumra::auth
