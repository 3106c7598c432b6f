// The code wait of a sign-in and the hand-over of deep-link codes, without sockets.
#include <gtest/gtest.h>

#include <thread>

#include "auth/sign_in.h"
#include "state/app_state.h"

namespace lumra::auth {
namespace {

using namespace std::chrono_literals;

struct Channels {
  std::shared_ptr<state::CodeChannel> deep_link = std::make_shared<state::CodeChannel>();
  std::shared_ptr<LoopbackChannel> loopback = std::make_shared<LoopbackChannel>();
  LoopbackReceiver receiver{loopback};
};

TEST(AwaitSignInCode, TakesTheDeepLinkCode) {
  Channels c;
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    c.deep_link->try_send("deep-link-code");
  });
  EXPECT_EQ(await_sign_in_code(*c.deep_link, c.receiver, 5s, 6s), "deep-link-code");
  later.join();
}

TEST(AwaitSignInCode, TakesTheLoopbackCode) {
  Channels c;
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    c.loopback->send("loopback-code");
    c.loopback->close_sender();
  });
  EXPECT_EQ(await_sign_in_code(*c.deep_link, c.receiver, 5s, 6s), "loopback-code");
  later.join();
}

// The waits below are far apart, so that a busy machine never turns one into the other.
TEST(AwaitSignInCode, EndsEmptyWhenTheListenerEndsWithoutCode) {
  Channels c;
  c.loopback->close_sender();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(await_sign_in_code(*c.deep_link, c.receiver, 60s, 120s), "");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);  // not by the loopback wait
}

TEST(AwaitSignInCode, EndsEmptyAfterTheLoopbackWait) {
  Channels c;
  EXPECT_EQ(await_sign_in_code(*c.deep_link, c.receiver, 100ms, 60s), "");
}

TEST(AwaitSignInCode, TimesOutWhenTheOverallWaitIsShorter) {
  Channels c;
  EXPECT_EQ(await_sign_in_code(*c.deep_link, c.receiver, 60s, 100ms), std::nullopt);
}

TEST(AwaitSignInCode, TakesEitherCodeWhenBothWait) {
  for (int i = 0; i < 20; ++i) {
    Channels c;
    c.deep_link->try_send("from-deep-link");
    c.loopback->send("from-loopback");
    auto code = await_sign_in_code(*c.deep_link, c.receiver, 60s, 120s);
    ASSERT_TRUE(code == "from-deep-link" || code == "from-loopback") << code.value_or("(none)");
  }
}

TEST(DeliverAuthCallback, ReachesOnlyAWaitingSignIn) {
  state::AppState app;
  state::deliver_auth_callback(app, "dropped-code");  // nobody waits: dropped
  auto channel = std::make_shared<state::CodeChannel>();
  *app.pending_sign_in.lock() = channel;
  EXPECT_FALSE(channel->receive_for(0ms));
  state::deliver_auth_callback(app, "first-code1");
  state::deliver_auth_callback(app, "second-code");  // the slot is taken: dropped
  EXPECT_EQ(channel->receive_for(0ms), "first-code1");
  EXPECT_FALSE(channel->receive_for(0ms));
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
