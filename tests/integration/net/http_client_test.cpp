// The HTTP client against a raw server on loopback that answers whatever the test writes:
// replies larger than the client's cap, endless bodies and endless heads.
#include "base/http_client.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "state/http_configs.h"

namespace base {
namespace {

using namespace std::chrono_literals;

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// One connection at a time: reads the request head, then hands the socket to the reply. As it
// goes it hangs up on the connection it serves (a client may keep its own open), so that a
// reply waiting for more requests ends.
class RawServer {
 public:
  using Reply = std::function<void(int fd)>;

  explicit RawServer(Reply reply) : reply_(std::move(reply)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }

  ~RawServer() {
    ::shutdown(listener_, SHUT_RDWR);
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      if (serving_ >= 0) ::shutdown(serving_, SHUT_RDWR);
    }
    thread_.join();
    ::close(listener_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // What was read of the connection being answered before the reply was called: the first
  // request's head and whatever followed it in the same reads. For the reply only.
  const std::string& received() const { return received_; }

 private:
  void serve() {
    while (true) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          ::close(fd);
          return;
        }
        serving_ = fd;
      }
      std::string head;
      char buffer[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      received_ = std::move(head);
      reply_(fd);
      {
        // Forgotten before it is closed, so that its number is never shut down later.
        std::lock_guard lock(mutex_);
        serving_ = -1;
      }
      ::close(fd);
    }
  }

  Reply reply_;
  std::string received_;
  std::mutex mutex_;
  int serving_ = -1;       // under mutex_
  bool stopping_ = false;  // under mutex_
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Keeps each connection open and answers every request on it with "reply-<n>", n counting the
// requests of the server's life; remembers how many requests and connections it has seen.
class KeepAliveServer {
 public:
  KeepAliveServer() : server_([this](int fd) { serve_connection(fd); }) {}

  std::string url() const { return server_.url(); }
  int connections() const { return connections_; }
  // Waits until `n` requests have arrived, at most `limit`.
  bool wait_for_requests(int n, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_ >= n; });
  }

 private:
  // Called once the connection's first request head has been read.
  void serve_connection(int fd) {
    ++connections_;
    std::string pending;
    char buffer[4096];
    for (bool first = true;; first = false) {
      std::size_t end;
      while (!first && (end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      if (!first) pending.erase(0, end + 4);
      int number;
      {
        std::lock_guard lock(mutex_);
        number = ++requests_;
      }
      arrived_.notify_all();
      std::string body = "reply-" + std::to_string(number);
      if (!write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body))
        return;
    }
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  int requests_ = 0;
  std::atomic<int> connections_{0};
  RawServer server_;  // last: its thread stops before the members it uses go
};

// Keeps each connection open and answers every request with the request itself as it arrived
// (head and body), or, for the path /big, with `big_size` bytes; counts the connections.
class EchoServer {
 public:
  explicit EchoServer(std::size_t big_size)
      : big_size_(big_size), server_([this](int fd) { serve_connection(fd); }) {}

  std::string url(std::string_view path = "/") const {
    std::string base = server_.url();
    base.pop_back();
    return base + std::string(path);
  }
  int connections() const { return connections_; }

 private:
  void serve_connection(int fd) {
    ++connections_;
    std::string pending = server_.received();
    char buffer[4096];
    auto fill = [&](auto done) {
      while (!done()) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        pending.append(buffer, static_cast<std::size_t>(n));
      }
      return true;
    };
    for (;;) {
      if (!fill([&] { return pending.find("\r\n\r\n") != std::string::npos; })) return;
      std::size_t end = pending.find("\r\n\r\n") + 4;
      std::string head = pending.substr(0, end);
      pending.erase(0, end);
      std::size_t length = 0;
      for (std::string_view name : {"Content-Length: ", "content-length: "})
        if (auto at = head.find(name); at != std::string::npos)
          length = std::stoul(head.substr(at + name.size()));
      if (!fill([&] { return pending.size() >= length; })) return;
      std::string body = head.starts_with("GET /big ") ? std::string(big_size_, 'b')
                                                       : head + pending.substr(0, length);
      pending.erase(0, length);
      if (!write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\n\r\n" + body))
        return;
    }
  }

  const std::size_t big_size_;
  std::atomic<int> connections_{0};
  RawServer server_;  // last: its thread stops before the members it uses go
};

// Writes the head, then the body in pieces of 64 KiB until `total` bytes (or for ever when
// total is npos), stopping when the client has gone.
RawServer::Reply stream_body(std::string head, std::size_t total,
                             std::atomic<bool>* client_left = nullptr) {
  return [head = std::move(head), total, client_left](int fd) {
    if (!write_all(fd, head)) return;
    const std::string piece(64 * 1024, ' ');
    for (std::size_t sent = 0; sent < total; sent += piece.size()) {
      std::size_t n = std::min(piece.size(), total - sent);
      if (!write_all(fd, std::string_view(piece).substr(0, n))) {
        if (client_left) *client_left = true;
        return;
      }
    }
  };
}

ClientConfig capped(std::size_t cap) {
  ClientConfig config;
  config.timeout = 20s;
  config.max_reply_bytes = cap;
  return config;
}

std::string length_head(std::size_t body) {
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body) +
         "\r\nConnection: close\r\n\r\n";
}

TEST(HttpClientReplyCap, RepliesUpToTheCapArriveWholeOneByteMoreIsRefused) {
  // The cap counts the head and the body; the head below is exactly this many bytes.
  const std::string close_head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  const std::size_t cap = 100 * 1024;
  struct Case {
    const char* name;
    std::function<std::string(std::size_t)> head;  // for a body of this size
  };
  const Case cases[] = {
      {"announced length", length_head},
      {"no length, ends at close", [&](std::size_t) { return close_head; }},
  };
  for (const auto& c : cases) {
    for (std::size_t extra : {0, 1}) {
      SCOPED_TRACE(std::string(c.name) + (extra ? ", one byte over" : ", exactly the cap"));
      // The head's size depends on the body's digits only, which are the same for both.
      const std::size_t head_size = c.head(cap).size();
      const std::size_t body = cap - head_size + extra;
      RawServer server(stream_body(c.head(body), body));
      auto reply = HttpClient(capped(cap)).send(Request{.url = server.url()});
      if (extra == 0) {
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_EQ(reply->status, 200);
        EXPECT_EQ(reply->body.size(), body);
      } else {
        ASSERT_FALSE(reply);
        EXPECT_TRUE(reply.error().too_large()) << reply.error().text;
      }
    }
  }
}

// A reply that never ends must be cut off at the cap: a client that kept reading would run
// into its time-out instead (a transport failure), having held everything it read.
TEST(HttpClientReplyCap, EndlessRepliesAreCutOffAtTheCap) {
  const std::size_t endless = std::string::npos;
  struct Case {
    const char* name;
    RawServer::Reply reply;
  };
  std::atomic<bool> client_left{false};
  const Case cases[] = {
      {"endless body without a length",
       stream_body("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", endless, &client_left)},
      {"endless chunked body",
       [](int fd) {
         if (!write_all(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")) return;
         const std::string chunk = "10000\r\n" + std::string(0x10000, '[') + "\r\n";
         while (write_all(fd, chunk)) {
         }
       }},
      {"a length far beyond the cap, body never sent",
       [](int fd) {
         write_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1610612736\r\n\r\n");
         // Until the client hangs up; one that waited for the body would time out first.
         pollfd hangup{fd, POLLRDHUP, 0};
         ::poll(&hangup, 1, 30000);
       }},
      {"endless head",
       [](int fd) {
         if (!write_all(fd, "HTTP/1.1 200 OK\r\n")) return;
         for (int i = 0; write_all(
                  fd, "X-Filler-" + std::to_string(i) + ": " + std::string(200, 'x') + "\r\n");
              ++i) {
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply);
    auto reply = HttpClient(capped(256 * 1024)).send(Request{.url = server.url()});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().too_large()) << reply.error().text;
  }
  EXPECT_TRUE(client_left);
}

TEST(HttpClientReplyCap, TheSharedClientCapsRepliesAndTheProbeHeadIsNotABody) {
  // The shared configuration carries the cap.
  {
    RawServer server(
        stream_body("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string::npos));
    auto reply =
        HttpClient(lumra::state::shared_client_config()).send(Request{.url = server.url()});
    ASSERT_FALSE(reply);
    EXPECT_TRUE(reply.error().too_large()) << reply.error().text;
  }
  // A request that reads only the head gets its status even when the body would be too large.
  {
    RawServer server(
        stream_body("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x\r\n"
                    "Content-Length: 1610612736\r\n\r\n",
                    std::string::npos));
    Request probe{.url = server.url(), .head_only = true};
    auto reply = HttpClient(lumra::state::shared_client_config()).send(probe);
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, 302);
    EXPECT_EQ(reply->header("location"), "http://127.0.0.1:1/x");
  }
}

TEST(HttpClientReplyCap, NoReplyAtAllIsATransportFailure) {
  RawServer server([](int) {});  // closes without a word
  auto reply = HttpClient(capped(1024)).send(Request{.url = server.url()});
  ASSERT_FALSE(reply);
  EXPECT_FALSE(reply.error().too_large());
}

// Redirects are followed only when asked, at most max_redirects times.
TEST(HttpClientConfig, RedirectsAreFollowedUpToTheLimit) {
  const std::string redirect =
      "HTTP/1.1 302 Found\r\nLocation: /again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  struct Case {
    const char* name;
    bool follow;
    int redirects_before_answer;  // then 200 "done"
    bool ok;
    long status;
    int requests;
  };
  const Case cases[] = {
      {"not followed", false, 1, true, 302, 1},
      {"followed to the answer", true, 5, true, 200, 6},
      {"one redirect too many", true, 6, false, 0, 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> requests{0};
    RawServer server([&](int fd) {
      if (requests++ < c.redirects_before_answer)
        write_all(fd, redirect);
      else
        write_all(fd, length_head(4) + "done");
    });
    ClientConfig config;
    config.timeout = 20s;
    config.follow_redirects = c.follow;
    config.max_redirects = 5;
    auto reply = HttpClient(config).send(Request{.url = server.url()});
    EXPECT_EQ(reply.has_value(), c.ok);
    if (reply) {
      EXPECT_EQ(reply->status, c.status);
    }
    EXPECT_EQ(requests, c.requests);
  }
}

// A started request is on the wire before its reply is asked for, when the connection it
// needs is open: the caller can work while the server answers.
TEST(HttpClientTransfer, AStartedRequestGoesOutAtOnceOnAnOpenConnection) {
  KeepAliveServer server;
  ClientConfig config;
  config.timeout = 20s;
  HttpClient client(config);
  auto first = client.send(Request{.url = server.url()});
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_EQ(first->body, "reply-1");

  auto transfer = client.start(Request{.url = server.url()});
  EXPECT_TRUE(server.wait_for_requests(2, 10s));
  auto second = transfer->finish();
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "reply-2");
  EXPECT_EQ(server.connections(), 1);
  EXPECT_FALSE(transfer->finish());  // a transfer gives its reply once
}

// Started or sent, a request comes to the same: the reply, the caps and the failures alike,
// whatever memory the reply is lent.
TEST(HttpClientTransfer, FinishGivesWhatSendGives) {
  struct Case {
    const char* name;
    RawServer::Reply reply;
  };
  const Case cases[] = {
      {"a reply", [](int fd) { write_all(fd, length_head(2) + "ok"); }},
      {"over the cap",
       stream_body("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", std::string::npos)},
      {"no reply at all", [](int) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.reply);
    HttpClient client(capped(64 * 1024));
    auto sent = client.send(Request{.url = server.url()});
    // Lent the memory of an earlier body, the reply keeps none of its content.
    std::string room(8 * 1024, 'x');
    auto finished = client.start(Request{.url = server.url()})->finish(std::move(room));
    ASSERT_EQ(finished.has_value(), sent.has_value());
    if (sent) {
      EXPECT_EQ(finished->status, sent->status);
      EXPECT_EQ(finished->body, sent->body);
      EXPECT_EQ(finished->header("content-length"), sent->header("content-length"));
    } else {
      EXPECT_EQ(finished.error().too_large(), sent.error().too_large()) << finished.error().text;
    }
  }
  // Nobody listening, and a header that would smuggle another one in.
  int port;
  {
    RawServer gone([](int) {});
    port = std::stoi(gone.url().substr(gone.url().rfind(':') + 1));
  }
  HttpClient client(capped(1024));
  Request refused{.url = "http://127.0.0.1:" + std::to_string(port) + "/"};
  EXPECT_FALSE(client.start(refused)->finish());
  Request smuggling{.url = refused.url, .headers = {{"X-A", "1\r\nX-B: 2"}}};
  auto failed = client.start(smuggling)->finish();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "a request header holds a line break");
}

// A transfer dropped before its reply ends the exchange: the server sees the client go, and
// the client goes on with its next request.
TEST(HttpClientTransfer, ATransferDroppedUnfinishedIsAbandoned) {
  std::atomic<int> connections{0};
  std::atomic<bool> client_left{false};
  RawServer server([&](int fd) {
    if (connections++ == 0) {
      pollfd hangup{fd, POLLRDHUP, 0};
      client_left = ::poll(&hangup, 1, 30000) == 1;
      return;
    }
    write_all(fd, length_head(4) + "next");
  });
  ClientConfig config;
  config.timeout = 20s;
  HttpClient client(config);
  client.start(Request{.url = server.url()}).reset();
  auto reply = client.send(Request{.url = server.url()});
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->body, "next");
  EXPECT_TRUE(client_left);
}

// Requests of every kind, sent and started, by clients of different configurations one after
// the other: each goes out as asked and is read by its own client's rules, with nothing of the
// requests before it (method, body, headers, reply cap), on one connection until a reply is
// cut off.
TEST(HttpClientTransfer, EachRequestCarriesOnlyItsOwnSettings) {
  const std::size_t big = 200 * 1024;
  EchoServer server(big);
  HttpClient capped_client(capped(64 * 1024));
  ClientConfig plain_config;
  plain_config.timeout = 20s;
  plain_config.user_agent = "Plain/1";
  HttpClient plain(plain_config);
  struct Step {
    const char* name;
    const HttpClient& client;
    bool started;
    Request request;
    std::vector<std::string> present;  // in the echo
    std::vector<std::string> absent;
    bool too_large = false;
  };
  const Step steps[] = {
      {"a POST with a body",
       capped_client,
       false,
       Request{.method = "POST",
               .url = server.url("/post"),
               .headers = {{"Content-Type", "application/json"}, {"X-Once", "1"}},
               .body = R"({"a":1})"},
       {"POST /post ", "Content-Type: application/json", "X-Once: 1", R"({"a":1})"},
       {"User-Agent"}},
      {"a GET after it",
       plain,
       true,
       Request{.url = server.url("/get")},
       {"GET /get ", "User-Agent: Plain/1"},
       {"X-Once", R"({"a":1})", "Content-Length", "application/json"}},
      {"another method",
       capped_client,
       false,
       Request{.method = "DELETE", .url = server.url("/thing")},
       {"DELETE /thing "},
       {}},
      {"a GET after that",
       plain,
       false,
       Request{.url = server.url("/again")},
       {"GET /again "},
       {"DELETE"}},
      {"too large for the capped client",
       capped_client,
       true,
       Request{.url = server.url("/big")},
       {},
       {},
       true},
      {"whole for the plain one", plain, true, Request{.url = server.url("/big")}, {}, {}},
  };
  int connections_before_big = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    if (step.too_large) connections_before_big = server.connections();
    auto reply =
        step.started ? step.client.start(step.request)->finish() : step.client.send(step.request);
    if (step.too_large) {
      ASSERT_FALSE(reply);
      EXPECT_TRUE(reply.error().too_large()) << reply.error().text;
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(reply->status, 200);
    if (step.request.url.ends_with("/big")) {
      EXPECT_EQ(reply->body.size(), big);
      continue;
    }
    for (const auto& text : step.present)
      EXPECT_NE(reply->body.find(text), std::string::npos) << text << " in " << reply->body;
    for (const auto& text : step.absent)
      EXPECT_EQ(reply->body.find(text), std::string::npos) << text << " in " << reply->body;
  }
  EXPECT_EQ(connections_before_big, 1);
}

}  // namespace
}  // namespace base
