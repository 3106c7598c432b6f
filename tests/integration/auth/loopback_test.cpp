// The loopback listener over real sockets on port 47623.
#include "auth/loopback.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "unit/auth/loopback_support.h"

namespace lumra::auth {
namespace {

using namespace std::chrono_literals;
using LoopbackReceiver = base::OneSlotReceiver<std::string>;
using Status = base::OneSlotChannel<std::string>::Status;

const std::string kCode = "Valid_code-0123456789";

using testing::connect_to_listener;
using testing::kSignedInPage;
using testing::kWaitingPage;
const std::string kSignedInReply = testing::loopback_reply(kSignedInPage);
const std::string kWaitingReply = testing::loopback_reply(kWaitingPage);

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Everything until the peer closes (or 10 s pass); a reset ends it too.
std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

// One request on a fresh connection: the reply, or "(refused)".
std::string request(std::string_view bytes, bool v6 = false) {
  int fd = connect_to_listener(v6);
  if (fd < 0) return "(refused)";
  send_all(fd, bytes);
  std::string reply = read_all(fd);
  ::close(fd);
  return reply;
}

std::string get(const std::string& target) {
  return request("GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:47623\r\n\r\n");
}

// Waits until the listener has ended: the channel ends and the port refuses.
void expect_ended(LoopbackReceiver& receiver) {
  std::string code;
  EXPECT_EQ(receiver.receive_for(5s, code), Status::Ended);
  EXPECT_EQ(connect_to_listener(), -1);
}

// The descriptors this process holds, the listing's own left out.
std::set<int> open_descriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  ::closedir(dir);
  return fds;
}

class Loopback : public ::testing::Test {
 protected:
  LoopbackReceiver start(LoopbackOptions options = {}) {
    auto receiver = start_loopback_listener(options);
    if (!receiver) throw std::runtime_error(receiver.error());
    return std::move(*receiver);
  }
};

TEST_F(Loopback, AValidCallbackEndsIt) {
  auto receiver = start();
  EXPECT_EQ(get("/callback?code=" + kCode), kSignedInReply);
  std::string code;
  ASSERT_EQ(receiver.receive_for(5s, code), Status::Received);
  EXPECT_EQ(code, kCode);
  expect_ended(receiver);
}

TEST_F(Loopback, OtherRequestsGetTheWaitingPage) {
  auto receiver = start();
  for (const std::string& target :
       {std::string("/favicon.ico"), std::string("/callback"),
        std::string("/callback?code=abcdefghi"), "/auth/callback?code=" + kCode,
        "http://127.0.0.1:47623/callback?code=" + kCode, "/callback?code=" + kCode + "."})
    EXPECT_EQ(get(target), kWaitingReply) << target;
  EXPECT_EQ(request("GET\r\n"), kWaitingReply);
  std::string code;
  EXPECT_EQ(receiver.receive_for(0ms, code), Status::Empty);
  // Still running: the root path with a code counts.
  EXPECT_EQ(get("/?code=" + kCode), kSignedInReply);
  ASSERT_EQ(receiver.receive_for(5s, code), Status::Received);
  expect_ended(receiver);
}

TEST_F(Loopback, TrailingSlashCountsAndIpv6IsServedAlike) {
  auto receiver = start();
  EXPECT_EQ(request("GET /favicon.ico HTTP/1.1\r\n\r\n", /*v6=*/true), kWaitingReply);
  EXPECT_EQ(request("GET /callback/?code=" + kCode + " HTTP/1.1\r\n\r\n", /*v6=*/true),
            kSignedInReply);
  std::string code;
  ASSERT_EQ(receiver.receive_for(5s, code), Status::Received);
  EXPECT_EQ(code, kCode);
  expect_ended(receiver);
}

TEST_F(Loopback, OnlyTheFirstReadCounts) {
  // No read time-out to answer for the listener: only the read of the first bytes can.
  LoopbackOptions options;
  options.read_timeout = std::chrono::hours(1);
  auto receiver = start(options);
  int fd = connect_to_listener();
  ASSERT_GE(fd, 0);
  send_all(fd, "GET /callback?co");
  // Answered on what came first, without waiting for the rest of the request.
  EXPECT_EQ(read_all(fd), kWaitingReply);
  send_all(fd, "de=" + kCode + " HTTP/1.1\r\n\r\n");
  ::close(fd);
  std::string code;
  EXPECT_EQ(receiver.receive_for(0ms, code), Status::Empty);
  EXPECT_EQ(get("/callback?code=" + kCode), kSignedInReply);
  ASSERT_EQ(receiver.receive_for(5s, code), Status::Received);
  expect_ended(receiver);
}

TEST_F(Loopback, SurvivesHostileClients) {
  LoopbackOptions options;
  options.read_timeout = 300ms;
  auto receiver = start(options);

  // Empty: the client closes its side at once.
  {
    int fd = connect_to_listener();
    ASSERT_GE(fd, 0);
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), kWaitingReply);
    ::close(fd);
  }
  // Half-closed after a valid-looking request without a code.
  {
    int fd = connect_to_listener();
    send_all(fd, "GET /callback HTTP/1.1\r\n\r\n");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), kWaitingReply);
    ::close(fd);
  }
  // Slow: says nothing until the read time-out.
  {
    int fd = connect_to_listener();
    auto start_time = std::chrono::steady_clock::now();
    EXPECT_EQ(read_all(fd), kWaitingReply);
    EXPECT_GE(std::chrono::steady_clock::now() - start_time, 250ms);
    ::close(fd);
  }
  // Binary bytes, invalid UTF-8, NUL bytes.
  {
    std::string junk;
    for (int i = 0; i < 3000; ++i) junk += static_cast<char>((i * 7919) & 0xFF);
    EXPECT_EQ(request(junk), kWaitingReply);
    EXPECT_EQ(request(std::string("\0\0\0\xff\xfe\r\n", 7)), kWaitingReply);
  }
  // Oversized: more than one read's worth; a code beyond the first 4096 bytes is not seen.
  // The reply may be lost to a reset when unread bytes are left behind: the waiting page or
  // nothing.
  {
    std::string big = "GET /" + std::string(5000, 'a') + "?code=" + kCode + " HTTP/1.1\r\n\r\n";
    std::string reply = request(big);
    EXPECT_TRUE(reply == kWaitingReply || reply.empty()) << reply.size();
    std::string big_headers = "GET /x HTTP/1.1\r\nX: " + std::string(20000, 'h') + "\r\n\r\n";
    reply = request(big_headers);
    EXPECT_TRUE(reply == kWaitingReply || reply.empty()) << reply.size();
  }
  // A client that resets without reading.
  {
    int fd = connect_to_listener();
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    send_all(fd, "GET /x HTTP/1.1\r\n\r\n");
    ::close(fd);
  }
  std::string code;
  EXPECT_EQ(receiver.receive_for(0ms, code), Status::Empty);
  EXPECT_EQ(get("/callback?code=" + kCode), kSignedInReply);
  ASSERT_EQ(receiver.receive_for(5s, code), Status::Received);
  EXPECT_EQ(code, kCode);
  expect_ended(receiver);
}

TEST_F(Loopback, ManyConnectionsAtOnce) {
  LoopbackOptions options;
  options.read_timeout = 200ms;
  auto receiver = start(options);
  std::atomic<int> bad{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 64; ++i) {
    clients.emplace_back([&, i] {
      std::string reply;
      if (i % 3 == 0) {  // connects, says nothing, closes its side
        int fd = connect_to_listener();
        if (fd < 0) return;
        ::shutdown(fd, SHUT_WR);
        reply = read_all(fd);
        ::close(fd);
      } else {
        reply = get("/favicon.ico?n=" + std::to_string(i));
      }
      if (reply != kWaitingReply && !reply.empty() && reply != "(refused)") ++bad;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(get("/callback?code=" + kCode), kSignedInReply);
  std::string code;
  ASSERT_EQ(receiver.receive_for(5s, code), Status::Received);
  expect_ended(receiver);
}

// Idle connections (a local program holding the port's queue) must not keep the browser's
// request out: connections are served side by side, and when too many wait at once the
// longest-waiting one is answered as if its time had run out.
TEST_F(Loopback, IdleConnectionsDoNotKeepTheBrowserOut) {
  auto receiver = start();  // the program's own 5-s read limit
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    int fd = connect_to_listener(/*v6=*/i % 2 == 1);
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }

  EXPECT_EQ(get("/callback?code=" + kCode), kSignedInReply);
  std::string code;
  ASSERT_EQ(receiver.receive_for(2s, code), Status::Received);
  EXPECT_EQ(code, kCode);
  expect_ended(receiver);

  // The first idle connections were let go with the waiting page to make room; none got
  // the signed-in page.
  int waiting = 0;
  for (int fd : idle) {
    std::string reply = read_all(fd);
    EXPECT_TRUE(reply.empty() || reply == kWaitingReply) << reply;
    if (reply == kWaitingReply) ++waiting;
    ::close(fd);
  }
  EXPECT_GT(waiting, 0);
}

// Only the first valid code counts, also when several arrive together.
TEST_F(Loopback, OneCodeWhenSeveralArriveTogether) {
  auto receiver = start();
  std::vector<int> fds;
  for (int i = 0; i < 5; ++i) {
    int fd = connect_to_listener();
    ASSERT_GE(fd, 0);
    fds.push_back(fd);
  }
  for (int i = 0; i < 5; ++i)
    send_all(fds[i], "GET /callback?code=" + kCode + std::to_string(i) + " HTTP/1.1\r\n\r\n");
  int signed_in = 0;
  for (int fd : fds) {
    std::string reply = read_all(fd);
    EXPECT_TRUE(reply.empty() || reply == kSignedInReply) << reply;
    if (reply == kSignedInReply) ++signed_in;
    ::close(fd);
  }
  EXPECT_EQ(signed_in, 1);
  std::string code;
  ASSERT_EQ(receiver.receive_for(5s, code), Status::Received);
  EXPECT_TRUE(code.starts_with(kCode)) << code;
  expect_ended(receiver);
}

TEST_F(Loopback, EndsAtItsDeadlineWithoutCode) {
  LoopbackOptions options;
  options.deadline = 400ms;
  auto started = std::chrono::steady_clock::now();
  auto receiver = start(options);
  std::string code;
  EXPECT_EQ(receiver.receive_for(5s, code), Status::Ended);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 400ms);
  EXPECT_EQ(connect_to_listener(), -1);
}

TEST_F(Loopback, ASecondListenerFindsThePortBusy) {
  LoopbackOptions options;
  options.deadline = 1s;
  auto first = start(options);
  ::testing::internal::CaptureStderr();
  auto second = start_loopback_listener(options);
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "منفذ الدخول 47623 مشغول. سكّر نسخة لومرا الثانية أو أي برنامج يستخدم هالمنفذ، وحاول "
            "مرة ثانية.");
  EXPECT_EQ(err,
            "lumra loopback bind 127.0.0.1:47623 failed: Address already in use\n"
            "lumra loopback bind ::1:47623 failed: Address already in use\n");
  // The receiver of the first one is still served.
  EXPECT_EQ(get("/callback?code=" + kCode), kSignedInReply);
  std::string code;
  EXPECT_EQ(first.receive_for(5s, code), Status::Received);
}

TEST_F(Loopback, GoesOnWithOneAddressWhenTheOtherIsTaken) {
  // Another program holds ::1 port 47623.
  int blocker = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(blocker, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // past TIME_WAITs
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_port = htons(47623);
  addr.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  ::testing::internal::CaptureStderr();
  auto receiver = start_loopback_listener();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(receiver) << receiver.error();
  EXPECT_EQ(err, "lumra loopback bind ::1:47623 failed: Address already in use\n");
  EXPECT_EQ(get("/callback?code=" + kCode), kSignedInReply);
  std::string code;
  EXPECT_EQ(receiver->receive_for(5s, code), Status::Received);
  EXPECT_EQ(receiver->receive_for(5s, code), Status::Ended);
  ::close(blocker);
}

TEST_F(Loopback, BindingReportsEachAddressAndUnservedListenersClose) {
  // Another program holds 127.0.0.1 port 47623.
  int blocker = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(blocker, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(47623);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);

  ::testing::internal::CaptureStderr();
  {
    auto listeners = bind_loopback_listeners();
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "lumra loopback bind 127.0.0.1:47623 failed: Address already in use\n");
    ASSERT_TRUE(listeners) << listeners.error();
    EXPECT_FALSE(listeners->ipv4().bound);
    EXPECT_EQ(listeners->ipv4().error, EADDRINUSE);
    EXPECT_TRUE(listeners->ipv6().bound);
    int held = connect_to_listener(/*v6=*/true);
    EXPECT_GE(held, 0);
    ::close(held);
  }
  // Dropped without being served: ::1 is free again.
  EXPECT_EQ(connect_to_listener(/*v6=*/true), -1);
  ::close(blocker);
}

// Every descriptor the listener opens (the listeners, the connections it served, one still
// waiting for its request when the code came, a second sign-in's binds that found the port
// taken) is closed by the time its channel ends.
TEST_F(Loopback, ClosesEveryDescriptorItOpened) {
  const std::set<int> before = open_descriptors();
  auto receiver = start();
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(bind_loopback_listeners());
  ::testing::internal::GetCapturedStderr();
  int idle = connect_to_listener();
  ASSERT_GE(idle, 0);
  // Served once the idle one was taken in (the listener takes connections in their order).
  EXPECT_EQ(get("/callback"), kWaitingReply);
  EXPECT_EQ(get("/callback?code=" + kCode), kSignedInReply);
  std::string code;
  ASSERT_EQ(receiver.receive_for(5s, code), Status::Received);
  expect_ended(receiver);
  EXPECT_EQ(read_all(idle), "");  // closed unanswered
  ::close(idle);
  EXPECT_EQ(open_descriptors(), before);
}

TEST_F(Loopback, ThePortIsNotInheritedByChildren) {
  LoopbackOptions options;
  options.deadline = 300ms;
  auto receiver = start(options);
  // A child started while the listener runs (the browser, say) must not keep the port.
  pid_t child = fork();
  if (child == 0) {
    execl("/bin/sleep", "sleep", "3", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string code;
  EXPECT_EQ(receiver.receive_for(5s, code), Status::Ended);
  EXPECT_EQ(connect_to_listener(), -1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace lumra::auth
