// The link between the application and a page module: whole messages in order both ways,
// however the socket cuts them and however much waits; a broken or departed peer closes it
// once; a handler may end the link; a message that lies about its parts is refused.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "web/detail/page_module/link.h"

namespace {

using wv::page_module::Link;

// A main context of the test's own, and the loop turned until a condition holds.
class PageLink : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
  }
  void TearDown() override {
    a_.reset();
    b_.reset();
    for (int fd : fds_)
      if (fd >= 0) close(fd);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Turns the loop until `done` or 10 s have gone by; whether `done`.
  template <class F>
  bool turn_until(F done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      g_main_context_iteration(context_, FALSE);
      std::this_thread::yield();
    }
    return true;
  }
  // Turns the loop for a while, for what must not happen.
  void turn_for(std::chrono::milliseconds span) {
    auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) g_main_context_iteration(context_, FALSE);
  }

  // A link over one end that records what it hears.
  std::unique_ptr<Link> recording(int& fd, std::vector<std::string>& heard, int& closed) {
    int taken = fd;
    fd = -1;
    return std::make_unique<Link>(
        taken, [&heard](std::string_view m) { heard.emplace_back(m); }, [&closed] { ++closed; });
  }

  static std::string frame(std::string_view body, std::optional<std::uint32_t> length = {}) {
    std::uint32_t n = length ? *length : static_cast<std::uint32_t>(body.size());
    std::string out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    out.append(body);
    return out;
  }

  GMainContext* context_ = nullptr;
  int fds_[2] = {-1, -1};
  std::unique_ptr<Link> a_, b_;
};

std::string pattern(std::size_t size, char seed) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 31 + i / 7);
  return s;
}

// Far more than a socket's buffer goes both ways at once, between messages too small to
// see: every message arrives whole, in order, on both sides.
TEST_F(PageLink, MessagesArriveWholeAndInOrderBothWays) {
  const std::vector<std::size_t> sizes = {0, 1, 3, 4, 5, 65535, 65536 + 7, 3 << 20, 0, 17};
  std::vector<std::string> at_a, at_b;
  int closed_a = 0, closed_b = 0;
  a_ = recording(fds_[0], at_a, closed_a);
  b_ = recording(fds_[1], at_b, closed_b);
  std::vector<std::string> sent_by_a, sent_by_b;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    sent_by_a.push_back(pattern(sizes[i], static_cast<char>('a' + i)));
    sent_by_b.push_back(pattern(sizes[sizes.size() - 1 - i], static_cast<char>('A' + i)));
    a_->send(sent_by_a.back());
    b_->send(sent_by_b.back());
  }
  ASSERT_TRUE(
      turn_until([&] { return at_a.size() >= sizes.size() && at_b.size() >= sizes.size(); }));
  turn_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(at_b == sent_by_a);
  EXPECT_TRUE(at_a == sent_by_b);
  EXPECT_EQ(closed_a + closed_b, 0);
}

// What a peer may write on its raw socket before it goes, and what the link makes of it.
TEST_F(PageLink, APeerThatGoesOrBreaksTheFramingClosesTheLinkOnce) {
  struct Case {
    const char* name;
    std::string bytes;
    bool dribble;    // one byte per turn of the loop
    bool peer_goes;  // the peer closes its end after writing
    std::vector<std::string> heard;
  };
  const std::vector<Case> cases = {
      {"whole messages, then gone",
       frame("one") + frame("") + frame("three"),
       false,
       true,
       {"one", "", "three"}},
      {"a message cut by the socket at every byte",
       frame("dribbled") + frame("x"),
       true,
       true,
       {"dribbled", "x"}},
      {"the last message cut short",
       frame("kept") + frame("lost").substr(0, 6),
       false,
       true,
       {"kept"}},
      {"a length beyond the limit",
       frame("ok") + frame("", (256u << 20) + 1) + frame("never"),
       false,
       false,
       {"ok"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::vector<std::string> heard;
    int closed = 0;
    auto link = recording(fds[0], heard, closed);
    if (c.dribble) {
      for (char byte : c.bytes) {
        ASSERT_EQ(write(fds[1], &byte, 1), 1);
        turn_for(std::chrono::milliseconds(1));
      }
    } else {
      ASSERT_EQ(write(fds[1], c.bytes.data(), c.bytes.size()),
                static_cast<ssize_t>(c.bytes.size()));
    }
    if (c.peer_goes) close(fds[1]);
    ASSERT_TRUE(turn_until([&] { return closed > 0; }));
    turn_for(std::chrono::milliseconds(20));
    EXPECT_EQ(heard, c.heard);
    EXPECT_EQ(closed, 1);
    EXPECT_FALSE(link->is_open());
    link->send("after the end");  // nothing, and no fault
    if (!c.peer_goes) close(fds[1]);
  }
}

// A handler may end the link while more messages wait in the same read: none reaches it
// after that, and nothing is touched that went with the link.
TEST_F(PageLink, AHandlerMayEndTheLink) {
  std::vector<std::string> heard;
  int closed = 0;
  a_ = std::make_unique<Link>(
      fds_[0],
      [&](std::string_view m) {
        heard.emplace_back(m);
        a_.reset();
      },
      [&] { ++closed; });
  fds_[0] = -1;
  std::string bytes = frame("first") + frame("second") + frame("third");
  ASSERT_EQ(write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(turn_until([&] { return !heard.empty(); }));
  turn_for(std::chrono::milliseconds(50));
  EXPECT_EQ(heard, std::vector<std::string>{"first"});
  EXPECT_EQ(closed, 0);

  // And the handler of the close too.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
  int ended = 0;
  b_ = std::make_unique<Link>(
      fds_[0], [](std::string_view) {},
      [&] {
        ++ended;
        b_.reset();
      });
  fds_[0] = -1;
  close(fds_[1]);
  fds_[1] = -1;
  ASSERT_TRUE(turn_until([&] { return ended > 0; }));
  EXPECT_EQ(b_, nullptr);
}

// The messages' parts: read back as written, and refused when a length claims more than is
// there or the kind is another.
TEST(PageLinkMessages, ReadBackAsWrittenAndRefusedWhenCutShort) {
  using namespace wv::page_module;
  std::string call = write_call({0x0102030405060708ull, 0x1112131415161718ull, true,
                                 "app://localhost/index.html", R"({"cmd":"echo"})"});
  CallFields c;
  ASSERT_TRUE(read_call(call, c));
  EXPECT_EQ(c.id, 0x0102030405060708ull);
  EXPECT_EQ(c.document, 0x1112131415161718ull);
  EXPECT_TRUE(c.top);
  EXPECT_EQ(c.url, "app://localhost/index.html");
  EXPECT_EQ(c.text, R"({"cmd":"echo"})");

  std::string answer = write_answer(7, 'e', "window closed");
  AnswerFields a;
  ASSERT_TRUE(read_answer(answer, a));
  EXPECT_EQ(a.id, 7u);
  EXPECT_EQ(a.text, "ewindow closed");

  std::string event = write_event(9, "bench:pong", R"({"n":1})");
  EventFields e;
  ASSERT_TRUE(read_event(event, e));
  EXPECT_EQ(e.document, 9u);
  EXPECT_EQ(e.name, "bench:pong");
  EXPECT_EQ(e.payload, R"({"n":1})");

  std::string document = write_new_document(0x0a0b0c0d0e0f1011ull);
  std::uint64_t d = 0;
  ASSERT_TRUE(read_new_document(document, d));
  EXPECT_EQ(d, 0x0a0b0c0d0e0f1011ull);

  // A URL length beyond the message, a name length beyond it, a message cut inside its
  // numbers, and each kind read as another.
  std::string long_url = call;
  long_url[18] = '\x7f';
  std::string long_name = event;
  long_name[9] = '\x7f';
  EXPECT_FALSE(read_call(long_url, c));
  EXPECT_FALSE(read_event(long_name, e));
  EXPECT_FALSE(read_call(call.substr(0, 21), c));
  EXPECT_FALSE(read_answer(answer.substr(0, 9), a));
  EXPECT_FALSE(read_event(event.substr(0, 12), e));
  EXPECT_FALSE(read_new_document(document.substr(0, 8), d));
  EXPECT_FALSE(read_answer(call, a));
  EXPECT_FALSE(read_event(answer, e));
  EXPECT_FALSE(read_call(event, c));
  EXPECT_FALSE(read_new_document(event, d));
}

}  // namespace
