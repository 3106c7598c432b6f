// The code wait of a sign-in and the hand-over of deep-link codes, without sockets.
#include <thread>

#include <gtest/gtest.h>

#include "auth/sign_in.h"
#include "state/app_state.h"

namespace lumra::auth {
namespace {

using namespace std::chrono_literals;

// The sign-in's channel: the loopback listener and the deep link both send on it.
struct SignInCodes {
  base::OneSlotReceiver<std::string> receiver;
  base::OneSlotChannel<std::string>& channel = *receiver.channel();
};

TEST(AwaitSignInCode, TakesTheDeepLinkCodeSentWhileItWaits) {
  state::AppState app;
  SignInCodes c;
  *app.pending_sign_in.lock() = c.receiver.channel();
  std::thread deep_link([&] { state::deliver_auth_callback(app, "deep-link-code"); });
  EXPECT_EQ(await_sign_in_code(c.receiver, 1h, 1h), "deep-link-code");
  deep_link.join();
}

TEST(AwaitSignInCode, TakesTheLoopbackCodeBeforeTheListenersEnd) {
  SignInCodes c;
  std::thread listener([&] {
    c.channel.try_send("loopback-code");
    c.channel.end();
  });
  EXPECT_EQ(await_sign_in_code(c.receiver, 1h, 1h), "loopback-code");
  listener.join();
}

// A deep-link code that came first stays the result when the listener ends without one.
TEST(AwaitSignInCode, KeepsTheDeepLinkCodeWhenTheListenerEndsAfterIt) {
  SignInCodes c;
  ASSERT_TRUE(c.channel.try_send("deep-link-code"));
  EXPECT_FALSE(c.channel.try_send("loopback-code"));  // one slot: the later one is dropped
  c.channel.end();
  EXPECT_EQ(await_sign_in_code(c.receiver, 1h, 1h), "deep-link-code");
}

// Ends at once (not after the hour) when the listener ends without a code.
TEST(AwaitSignInCode, EndsEmptyWhenTheListenerEndsWithoutCode) {
  SignInCodes c;
  std::thread listener([&] { c.channel.end(); });
  EXPECT_EQ(await_sign_in_code(c.receiver, 1h, 1h), "");
  listener.join();
}

TEST(AwaitSignInCode, TheShorterWaitDecidesBetweenEmptyAndTimeOut) {
  struct Case {
    std::chrono::milliseconds loopback_wait, overall_wait;
    std::optional<std::string> expected;
  } cases[] = {{100ms, 60s, ""}, {100ms, 100ms, ""}, {60s, 100ms, std::nullopt}};
  for (const Case& k : cases) {
    SignInCodes c;
    EXPECT_EQ(await_sign_in_code(c.receiver, k.loopback_wait, k.overall_wait), k.expected)
        << k.loopback_wait.count() << " ms, " << k.overall_wait.count() << " ms";
  }
}

TEST(DeliverAuthCallback, ReachesOnlyTheWaitingSignIn) {
  state::AppState app;
  state::deliver_auth_callback(app, "dropped-code");  // nobody waits: dropped

  std::string code;
  auto first = std::make_unique<base::OneSlotReceiver<std::string>>();
  *app.pending_sign_in.lock() = first->channel();
  state::deliver_auth_callback(app, "first-code1");
  state::deliver_auth_callback(app, "second-code");  // the slot is taken: dropped
  EXPECT_EQ(first->receive_for(0ms, code), base::OneSlotChannel<std::string>::Status::Received);
  EXPECT_EQ(code, "first-code1");

  // A second sign-in replaces the sending side: the first one hears nothing more.
  base::OneSlotReceiver<std::string> second;
  *app.pending_sign_in.lock() = second.channel();
  state::deliver_auth_callback(app, "third-code1");
  EXPECT_EQ(first->receive_for(0ms, code), base::OneSlotChannel<std::string>::Status::Empty);
  EXPECT_EQ(second.receive_for(0ms, code), base::OneSlotChannel<std::string>::Status::Received);
  EXPECT_EQ(code, "third-code1");

  // A sign-in that returned drops its receiving side: a code sent to it is dropped.
  auto channel = second.channel();
  { base::OneSlotReceiver<std::string> gone = std::move(second); }
  state::deliver_auth_callback(app, "late-code-1");
  EXPECT_FALSE(channel->try_send("late-code-2"));
}

class NullDesktop : public state::Desktop {
 public:
  void navigate_main_window(std::string_view) override {}
  void notify(std::string_view, std::string_view) override {}
  void emit_all(std::string_view, const nlohmann::json&) override {}
  std::expected<void, std::string> remove_site_data(std::string_view) override { return {}; }
};

TEST(SignIn, RefusesAnUnknownProviderBeforeAnyRequest) {
  state::AppState app;
  NullDesktop desktop;
  SignInOptions options;
  options.api_origin = "https://127.0.0.1:1";  // nothing listens: a request would fail
  options.open_browser = [](const std::string&) -> std::expected<void, std::string> {
    ADD_FAILURE() << "no browser expected";
    return {};
  };
  for (const char* provider : {"Google", "github", ""}) {
    auto result = sign_in(app, desktop, provider, options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "مزوّد الدخول غير معروف");
  }
  auto unreachable = sign_in(app, desktop, "google", options);
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error(), "ما في اتصال بسيرفر لومرا");
  EXPECT_FALSE(*app.pending_sign_in.lock());
}

}  // namespace
}  // namespace lumra::auth
