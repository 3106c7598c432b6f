// Sign-in and sign-out against the stand-in planner over real HTTPS, with a scripted
// browser that opens the start URL and follows its redirect to the loopback listener (or
// hands the code over as a deep link). Runs inside run_with_keyring.sh: a real, unlocked
// Secret Service on a private bus.
#include "auth/sign_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "integration/auth/devserver_fixture.h"
#include "unit/auth/auth_test_support.h"
#include "unit/auth/loopback_support.h"
#include "auth/callback.h"
#include "state/http_configs.h"
#include "config/build_config.h"

namespace lumra::auth {

using state::parse_session_record;
using state::session_status_to_json;
using state::SessionRecord;
using state::SessionStatus;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using testing::kSignedInPage;
using testing::kWaitingPage;
using testing::listener_port_open;

// Holds one loopback address on the sign-in's port, as another user's program would; -1
// when it can't be bound.
int hold_port(bool v6) {
  // LoopbackAddress supplies the loopback address for the chosen family on the sign-in's port, so
  // a later bind by sign_in on that family fails with EADDRINUSE.
  testing::LoopbackAddress address(v6);
  // Non-blocking so that accept4 in the test returns EAGAIN at once when nothing connected,
  // instead of hanging.
  int fd = ::socket(address.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);  // past TIME_WAITs
  // With IPV6_V6ONLY the socket takes part in IPv6 only, so the v6 case holds just ::1.
  if (v6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  // The address counts as taken only once it is bound and listening (backlog 8). On either failure
  // the descriptor is closed and -1 makes the caller's ASSERT_GE stop the test.
  if (::bind(fd, address.get(), address.size) != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Desktop double for the sign-out tests: it records navigations and site-data removals and drops
// notifications and broadcasts.
class RecordingDesktop : public state::Desktop {
 public:
  void navigate_main_window(std::string_view query) override { navigations.emplace_back(query); }
  void notify(std::string_view, std::string_view) override {}
  void emit_all(std::string_view, const nlohmann::json&) override {}
  // The origin is recorded before the failure check, so a failed removal still shows in
  // site_data_removals. A non-empty removal_failure is returned as the error text.
  std::expected<void, std::string> remove_site_data(std::string_view origin) override {
    site_data_removals.emplace_back(origin);
    if (!removal_failure.empty()) return std::unexpected(removal_failure);
    return {};
  }
  std::vector<std::string> navigations;
  std::vector<std::string> site_data_removals;
  std::string removal_failure;  // set: the removal fails with it
};

// The system browser as a script: opens the start URL, takes the redirect, and brings the
// code back the way the test asks.
struct ScriptedBrowser {
  // Loopback follows the redirect to the listener. DeepLink hands the code straight to the app
  // state. BadCodeThenLoopback first sends the listener a code that is too short. Nowhere only
  // records the URL, so no code ever comes back.
  enum class Road { Loopback, DeepLink, BadCodeThenLoopback, Nowhere };
  Road road = Road::Loopback;
  // Dereferenced without a check on the DeepLink road, so it must point at the state under test
  // before open runs.
  state::AppState* app = nullptr;
  // Every URL sign_in asked to open, in order; tests check both the count and the exact text.
  std::vector<std::string> opened;
  std::vector<std::string> pages;  // bodies the loopback listener answered
  // The code taken from the server's redirect; run_sign_in checks that it never appears on stderr.
  std::string code;

  // Acts as the browser: it GETs the start URL, expects a 302 whose Location parses as a callback,
  // then returns the code by the chosen road. A non-302 start or an unparsable Location comes back
  // to sign_in as a failed browser open.
  std::expected<void, std::string> open(const std::string& url) {
    opened.push_back(url);
    // Returns success without any request, so sign_in goes on to wait for a code that never comes.
    if (road == Road::Nowhere) return {};
    base::HttpClient client(lumra::state::shared_client_config());
    auto start = client.send(base::Request{.url = url});
    if (!start || start->status != 302) return std::unexpected(std::string("start failed"));
    std::string location = start->header("Location").value_or("");
    auto callback_code = parse_auth_callback(location);
    // The Location must carry a code that parse_auth_callback accepts; otherwise the text of the
    // bad redirect becomes the error.
    if (!callback_code) return std::unexpected(std::string("bad redirect ") + location);
    code = *callback_code;
    if (road == Road::DeepLink) {
      // Rebuilds a callback URL in the app's deep-link scheme and delivers it directly. The
      // listener gets no request and so stays up until its deadline.
      state::deliver_auth_callback(*app,
                                   *parse_auth_callback("lumra://auth/callback?code=" + code));
      return {};
    }
    if (road == Road::BadCodeThenLoopback) {
      // Keeps the listener's address and path but swaps the query for code=short. The listener's
      // reply body is recorded, and the test expects the waiting page.
      std::string bad = location.substr(0, location.find('?')) + "?code=short";
      auto page = client.send(base::Request{.url = bad});
      if (page) pages.push_back(page->body);
    }
    // The real redirect: the listener receives the valid code and its reply body is compared with
    // kSignedInPage.
    auto page = client.send(base::Request{.url = location});
    if (page) pages.push_back(page->body);
    return {};
  }
};

// Each test drives sign_in or sign_out against the shared dev server, the real keyring and a
// temporary XDG_DATA_HOME, with the scripted browser plugged in as options_.open_browser.
class SignInTest : public ::testing::Test {
 protected:
  // One DevServer serves the whole suite; SetUp resets its auth state for each test instead of
  // restarting it.
  static void SetUpTestSuite() { server_ = new testing::DevServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // Clears the scripted statuses, allowed redirects and request log, so the log counts each test
    // checks start from zero.
    ASSERT_TRUE(server_->control("POST", "/__control/auth/reset"));
    // Sends any fallback session files into the temporary directory, which goes away with tmp_.
    xdg_ = std::make_unique<testing::ScopedEnv>("XDG_DATA_HOME", tmp_.path().string());
    // Deleting the entry both clears leftovers and proves that the Secret Service answers, so a
    // missing service fails the test here with a clear message.
    auto probe = system_keyring().delete_entry();
    ASSERT_TRUE(probe) << "these tests need a working Secret Service: " << probe.error();
    browser_.app = &app_;
    options_.api_origin = server_->api_origin();
    options_.open_browser = [this](const std::string& url) { return browser_.open(url); };
    // Short limits keep the failing cases fast: the listener lives 3 s, loopback_wait is 3 s and
    // overall_wait is 4 s.
    options_.loopback.deadline = 3s;
    options_.loopback_wait = 3s;
    options_.overall_wait = 4s;
    // Something in the mirror, so that a reset shows.
    app_.cloud_cache.lock()->tasks.emplace_back(json{{"id", "t1"}});
  }

  // Clears the keyring entry, then polls for up to 5 s (200 × 25 ms) until the listener port
  // closes, so the next test can bind it.
  void TearDown() override {
    (void)system_keyring().delete_entry();
    // The listener of a sign-in that got its code elsewhere lives until its deadline.
    for (int i = 0; i < 200 && listener_port_open(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(listener_port_open());
  }

  // Runs sign_in on app_ with stderr captured into err_. The test fails if the code or any text
  // starting with lmr_, the token prefix, was printed.
  std::expected<SessionStatus, std::string> run_sign_in(const std::string& provider = "google") {
    ::testing::internal::CaptureStderr();
    auto result = sign_in(app_, desktop_, provider, options_);
    err_ = ::testing::internal::GetCapturedStderr();
    // The code is known only once the browser reached a redirect. find("") would match at position
    // 0, so an empty code is not checked.
    if (!browser_.code.empty()) {
      EXPECT_EQ(err_.find(browser_.code), std::string::npos) << "the code reached stderr";
    }
    EXPECT_EQ(err_.find("lmr_"), std::string::npos) << "a token reached stderr";
    return result;
  }

  // SetUp puts one task into the cloud cache, so an empty list means that a sign-in or sign-out
  // reset the mirror.
  bool mirror_is_default() { return app_.cloud_cache.lock()->tasks.empty(); }

  static testing::DevServer* server_;
  testing::TempDir tmp_;
  std::unique_ptr<testing::ScopedEnv> xdg_;
  state::AppState app_;
  RecordingDesktop desktop_;
  ScriptedBrowser browser_;
  SignInOptions options_;
  std::string err_;
};

testing::DevServer* SignInTest::server_ = nullptr;

TEST_F(SignInTest, SignsInThroughTheLoopbackListener) {
  auto status = run_sign_in();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(session_status_to_json(*status),
            R"({"signedIn":true,"label":"مستخدم لومرا","email":"user@example.com"})");
  EXPECT_EQ(err_, "");

  // One probe, then the browser with the 127.0.0.1 return address.
  ASSERT_EQ(browser_.opened.size(), 1u);
  EXPECT_EQ(browser_.opened[0], server_->api_origin() +
                                    "/api/v1/auth/google/start?success=http%3A%2F%2F127.0.0.1%"
                                    "3A47623%2Fcallback");
  EXPECT_EQ(browser_.pages, std::vector<std::string>{kSignedInPage});
  json log = server_->log();
  // Two starts: sign_in's own probe and then the scripted browser.
  ASSERT_EQ(log["starts"].size(), 2u);  // the probe and the browser
  EXPECT_EQ(log["starts"][0]["success"], "http://127.0.0.1:47623/callback");
  // The probe sends a User-Agent that carries the build version.
  EXPECT_EQ(log["starts"][0]["userAgent"], std::string("LumraDesktop/") + build::kVersion);
  ASSERT_EQ(log["exchanges"].size(), 1u);
  EXPECT_EQ(log["exchanges"][0]["code"], browser_.code);
  EXPECT_EQ(log["exchanges"][0]["contentType"], "application/json");
  // The code exchange carries no bearer header.
  EXPECT_TRUE(log["exchanges"][0]["authorization"].is_null());

  // The new session is current, stored, and the mirror is fresh.
  auto token = state::session_token(app_);
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->starts_with("lmr_"));
  EXPECT_EQ(state::session_account_id(app_), "acc-1");
  auto stored = system_keyring().get_secret();
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(parse_session_record(**stored)->token, *token);
  // The keyring save succeeded, so no fallback directory was created under XDG_DATA_HOME.
  EXPECT_FALSE(fs::exists(tmp_.path() / build::kIdentifier));
  EXPECT_TRUE(mirror_is_default());
  // pending_sign_in is cleared once the sign-in has finished.
  EXPECT_FALSE(*app_.pending_sign_in.lock());
  // The listener ended with the code.
  EXPECT_FALSE(listener_port_open());

  // The next start restores it.
  state::AppState restarted;
  // A fresh AppState restored from the keyring gets the same token.
  restore_session(restarted);
  EXPECT_EQ(state::session_token(restarted), token);
}

TEST_F(SignInTest, TriesLocalhostWhenTheServerRefuses127) {
  server_->control("POST", "/__control/auth/redirects", {{"allowed", {"http://localhost:47623"}}});
  auto status = run_sign_in("apple");
  ASSERT_TRUE(status) << status.error();
  ASSERT_EQ(browser_.opened.size(), 1u);
  EXPECT_TRUE(
      browser_.opened[0].ends_with("/api/v1/auth/apple/start?success=http%3A%2F%2Flocalhost%"
                                   "3A47623%2Fcallback"))
      << browser_.opened[0];
  EXPECT_EQ(server_->log()["starts"].size(), 3u);
}

TEST_F(SignInTest, ReportsWhatTheProbesFound) {
  const std::string redirects =
      "السيرفر رفض الرجوع إلى منفذ 47623. تأكد إن LUMRA_OAUTH_REDIRECTS فيه http://127.0.0.1:47623 "
      "أو http://localhost:47623.";
  const std::string disabled = "دخول Google أو Apple مو مفعّل على الخادم";
  // In these cases, a 503 on either probe gives the disabled text; every other pair, even 200/200,
  // gives the redirects text.
  struct Case {
    std::vector<int> statuses;
    std::string error;
  } cases[] = {
      {{503, 404}, disabled},  {{404, 503}, disabled},  {{404, 404}, redirects},
      {{200, 200}, redirects}, {{400, 401}, redirects},
  };
  for (const auto& c : cases) {
    server_->control("POST", "/__control/auth/reset");
    // Queues one status per start request, in order, for the two probes.
    for (int s : c.statuses) server_->control("POST", "/__control/auth/start", {{"status", s}});
    auto result = run_sign_in();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error) << c.statuses[0] << "," << c.statuses[1];
    // Both probes are sent every time, even when the first one already returned 503.
    EXPECT_EQ(server_->log()["starts"].size(), 2u);
  }
  // A provider that is not enabled on the server.
  server_->control("POST", "/__control/auth/reset");
  // With only the other provider enabled, sign_in ends with the disabled text before the listener
  // binds or the browser opens.
  server_->control("POST", "/__control/auth/providers", {{"enabled", {"apple"}}});
  auto result = run_sign_in("google");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), disabled);
  EXPECT_TRUE(browser_.opened.empty());
  EXPECT_FALSE(listener_port_open());
  EXPECT_FALSE(*app_.pending_sign_in.lock());
}

TEST_F(SignInTest, AnUnknownProviderSendsNothing) {
  // The provider name must match exactly, so "Google" is rejected before any request is sent.
  auto result = run_sign_in("Google");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "مزوّد الدخول غير معروف");
  EXPECT_TRUE(server_->log()["starts"].empty());
}

TEST_F(SignInTest, AnUnreachableServerStopsAfterTheFirstProbe) {
  // With an origin that can't be reached, the transport failure ends the sign-in at the first
  // probe. The listener is closed again and the browser is never opened.
  options_.api_origin = "https://api.lumra.localhost:1";
  auto result = run_sign_in();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ما في اتصال بسيرفر لومرا");
  EXPECT_FALSE(listener_port_open());
  EXPECT_TRUE(browser_.opened.empty());
}

TEST_F(SignInTest, TakesACodeFromTheDeepLink) {
  browser_.road = ScriptedBrowser::Road::DeepLink;
  auto status = run_sign_in();
  ASSERT_TRUE(status) << status.error();
  EXPECT_TRUE(status->signedIn);
  // The listener stays up until its deadline; a second sign-in meanwhile finds the port busy.
  EXPECT_TRUE(listener_port_open());
  // A fresh script for the second attempt; it must stay unopened because both loopback binds fail
  // first.
  ScriptedBrowser second_browser;
  second_browser.app = &app_;
  options_.open_browser = [&](const std::string& url) { return second_browser.open(url); };
  auto second = run_sign_in();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(),
            "منفذ الدخول 47623 مشغول. سكّر نسخة لومرا الثانية أو أي برنامج يستخدم هالمنفذ، وحاول "
            "مرة ثانية.");
  EXPECT_TRUE(second_browser.opened.empty());
  // Both families are tried, and each failure is logged once: the v4 line before the v6 line.
  EXPECT_EQ(err_,
            "lumra loopback bind 127.0.0.1:47623 failed: Address already in use\n"
            "lumra loopback bind ::1:47623 failed: Address already in use\n");
}

// Another program holding one loopback address on the port: the browser is sent only to
// an address whose listener is ours, else the sign-in ends before it opens.
TEST_F(SignInTest, TheBrowserGoesOnlyToAnAddressThatIsOurs) {
  const std::string busy =
      "منفذ الدخول 47623 مشغول. سكّر نسخة لومرا الثانية أو أي برنامج يستخدم هالمنفذ، وحاول "
      "مرة ثانية.";
  const std::string v4_line =
      "lumra loopback bind 127.0.0.1:47623 failed: Address already in use\n";
  const std::string v6_line = "lumra loopback bind ::1:47623 failed: Address already in use\n";
  struct Case {
    const char* name;
    bool held_v6;         // else 127.0.0.1 is held
    bool only_localhost;  // the server accepts only the localhost return address
    std::string error;    // empty: signed in
    std::string line;
  } cases[] = {
      {"127.0.0.1 taken, 127.0.0.1 chosen", false, false, busy, v4_line},
      {"127.0.0.1 taken, localhost chosen", false, true, busy, v4_line},
      {"::1 taken, localhost chosen", true, true, busy, v6_line},
      {"::1 taken, 127.0.0.1 chosen", true, false, "", v6_line},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_->control("POST", "/__control/auth/reset");
    if (c.only_localhost)
      server_->control("POST", "/__control/auth/redirects",
                       {{"allowed", {"http://localhost:47623"}}});
    // A fresh browser for each case, so opened and pages reflect only this run.
    browser_ = ScriptedBrowser{};
    browser_.app = &app_;
    // Held before sign_in runs, so its bind on that family fails.
    int held = hold_port(c.held_v6);
    ASSERT_GE(held, 0) << "the test could not hold the address";

    auto result = run_sign_in();
    EXPECT_EQ(err_, c.line);
    EXPECT_EQ(result.has_value() ? "" : result.error(), c.error);
    if (c.error.empty()) {
      EXPECT_EQ(browser_.pages, std::vector<std::string>{kSignedInPage});
    } else {
      EXPECT_TRUE(browser_.opened.empty());
      EXPECT_TRUE(server_->log()["exchanges"].empty());
    }
    // Nothing reached the other program, and the address we did bind is free again.
    int reached = ::accept4(held, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_TRUE(reached < 0 && errno == EAGAIN) << "the other program got a connection";
    if (reached >= 0) ::close(reached);
    ::close(held);
    // Both loopback addresses must be free again before the next case.
    EXPECT_FALSE(listener_port_open());
    EXPECT_FALSE(listener_port_open(/*v6=*/true));
    (void)system_keyring().delete_entry();
  }
}

// A code delivered before sign_in starts waiting is discarded. With a browser that returns
// nothing, the 300 ms wait runs out and no exchange is made.
TEST_F(SignInTest, ADeepLinkCodeBeforeTheWaitIsDropped) {
  state::deliver_auth_callback(app_, "early-code-0123456789");
  browser_.road = ScriptedBrowser::Road::Nowhere;
  options_.loopback_wait = 300ms;
  auto result = run_sign_in();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ما رجع رمز الدخول");
  EXPECT_TRUE(server_->log()["exchanges"].empty());
}

TEST_F(SignInTest, AnInvalidCodeAtTheListenerKeepsItWaiting) {
  browser_.road = ScriptedBrowser::Road::BadCodeThenLoopback;
  auto status = run_sign_in();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(browser_.pages, (std::vector<std::string>{kWaitingPage, kSignedInPage}));
}

// Two timeouts with different settings give different texts.
TEST_F(SignInTest, GivesUpWithoutACode) {
  browser_.road = ScriptedBrowser::Road::Nowhere;
  // Only loopback_wait runs out here, which gives the short text.
  options_.loopback_wait = 300ms;
  auto result = run_sign_in();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "ما رجع رمز الدخول");

  // A 600 ms listener lifetime lets the TearDown call below see the port close quickly.
  options_.loopback.deadline = 600ms;
  // Called directly to clear the keyring and wait for the first run's listener before the second
  // sign-in binds the same port.
  TearDown();
  options_.loopback_wait = 2s;
  // With overall_wait below loopback_wait, the error is the longer text that names both return
  // routes.
  options_.overall_wait = 300ms;
  result = run_sign_in();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "ما رجع رمز الدخول. الخادم لازم يسمح برجوع http://127.0.0.1:47623 أو صفحة "
            "lumra://auth/callback");
  // A failed sign-in changes nothing.
  EXPECT_FALSE(state::session_token(app_));
  // The task that SetUp added is still there.
  EXPECT_FALSE(mirror_is_default());
}

TEST_F(SignInTest, ReportsExchangeFailures) {
  // A string error from the server is passed through, even when empty. A non-string error or a 302
  // gives the invalid-code text. A body that isn't JSON, or one that is oversized or too deeply
  // nested, gives the unintelligible-reply text. A token without the lmr_ prefix fails unless an
  // error is present.
  struct Case {
    int status;
    std::string body;
    std::string error;
    std::size_t pad = 0;  // spaces after the body
  } cases[] = {
      {401, R"({"error":"الرمز انتهى"})", "الرمز انتهى"},
      {400, R"({"error":""})", ""},
      {400, R"({"error":5})", "رمز الدخول ما عاد صالح"},
      {500, "<html>oops</html>", "رد السيرفر غير مفهوم"},
      {200, "", "رد السيرفر غير مفهوم"},
      {200, R"({"token":"abc_123"})", "ما صدر رمز الجلسة"},
      {200, R"({"token":"abc_123","error":"ممنوع"})", "ممنوع"},
      {302, R"({"token":"lmr_valid"})", "رمز الدخول ما عاد صالح"},
      // Valid replies that are too large or nest too deep to take in.
      {200, R"({"token":"lmr_valid"})", "رد السيرفر غير مفهوم", lumra::state::kMaxReplyBytes},
      {200, std::string(1'000'000, '[') + std::string(1'000'000, ']'), "رد السيرفر غير مفهوم"},
  };
  for (const auto& c : cases) {
    // Scripts the exchange reply: its status, its body and the number of spaces padded after the
    // body.
    server_->control("POST", "/__control/auth/exchange",
                     {{"status", c.status}, {"body", c.body}, {"pad", c.pad}});
    auto result = run_sign_in();
    ASSERT_FALSE(result) << c.body.substr(0, 40);
    EXPECT_EQ(result.error(), c.error) << c.status << " " << c.body.substr(0, 40);
    // A failed exchange leaves no session in memory.
    EXPECT_FALSE(state::session_token(app_));
    // Nothing was saved to the keyring either.
    EXPECT_EQ(system_keyring().get_secret().value(), std::nullopt);
    // opened accumulates across cases, so it is cleared for each one.
    browser_.opened.clear();
  }
  // A valid token beside an error is a success.
  server_->control("POST", "/__control/auth/exchange",
                   {{"status", 200}, {"body", R"({"token":"lmr_x","error":"ignored"})"}});
  auto status = run_sign_in();
  ASSERT_TRUE(status) << status.error();
  // A reply without a label or email gives null fields.
  EXPECT_EQ(session_status_to_json(*status), R"({"signedIn":true,"label":null,"email":null})");
}

TEST_F(SignInTest, FallsBackToTheSessionFile) {
  // This keyring fails every save, so sign_in still succeeds by writing session.bin and
  // session.key under XDG_DATA_HOME and logging one line.
  testing::UnavailableKeyring unavailable;
  options_.keyring = &unavailable;
  auto status = run_sign_in();
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(err_, "lumra keyring save failed: no keyring here\n");
  auto dir = tmp_.path() / build::kIdentifier;
  EXPECT_TRUE(fs::exists(dir / "session.bin"));
  EXPECT_TRUE(fs::exists(dir / "session.key"));
  state::AppState restarted;
  ::testing::internal::CaptureStderr();
  // Restores from the file through the same failing keyring; the keyring complaint on stderr is
  // discarded.
  restore_session(restarted, unavailable);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(state::session_token(restarted), state::session_token(app_));
}

TEST_F(SignInTest, BrokenLocksEndItWithTheirTexts) {
  // A broken pending_sign_in lock ends the sign-in with its own text, but its listener is already
  // up, hence the TearDown call below.
  app_.pending_sign_in.mark_broken();
  auto result = run_sign_in();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "تعذر بدء الدخول");
  TearDown();  // its listener waits for a code that never comes

  state::AppState broken_session;
  broken_session.session.mark_broken();
  browser_.app = &broken_session;
  ::testing::internal::CaptureStderr();
  // Called directly because run_sign_in is bound to app_.
  result = sign_in(broken_session, desktop_, "google", options_);
  ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "تعذر حفظ الجلسة");
  // The session was stored all the same.
  EXPECT_TRUE(system_keyring().get_secret().value());

  state::AppState broken_mirror;
  broken_mirror.cloud_cache.mark_broken();
  result = sign_in(broken_mirror, desktop_, "google", options_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "تعذر تهيئة البيانات");
  // With a broken cloud cache the session is still set in memory; only the mirror reset fails.
  EXPECT_TRUE(state::session_token(broken_mirror));
}

// ---- sign-out -------------------------------------------------------------------------

TEST_F(SignInTest, SignOutEndsTheSessionEverywhere) {
  ASSERT_TRUE(run_sign_in());
  // A second task after sign-in has reset the mirror, so the sign-out reset becomes visible.
  app_.cloud_cache.lock()->tasks.emplace_back(json{{"id", "t2"}});

  SignOutOptions out;
  out.api_origin = server_->api_origin();
  ::testing::internal::CaptureStderr();
  auto result = sign_out(app_, desktop_, out);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_TRUE(result);
  // Bearer token and no body: no content type, an empty length.
  EXPECT_EQ(
      server_->log()["logouts"],
      json::parse(R"([{"hadToken":true,"known":true,"contentType":null,"contentLength":"0"}])"));
  EXPECT_FALSE(state::session_token(app_));
  EXPECT_TRUE(mirror_is_default());
  // Sign-out navigates the main window with an empty query.
  EXPECT_EQ(desktop_.navigations, std::vector<std::string>{""});
  // The web client's stored data for its origin is removed.
  EXPECT_EQ(desktop_.site_data_removals, std::vector<std::string>{build::kWebOrigin});
  EXPECT_EQ(system_keyring().get_secret().value(), std::nullopt);
  state::AppState restarted;
  restore_session(restarted);
  EXPECT_FALSE(state::session_token(restarted));
}

TEST_F(SignInTest, SignOutGoesOnWhenTheWebClientsDataStays) {
  ASSERT_TRUE(run_sign_in());
  // The site-data removal fails: sign-out logs the failure and still succeeds and clears
  // everything else.
  desktop_.removal_failure = "storage busy";
  SignOutOptions out;
  out.api_origin = server_->api_origin();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(sign_out(app_, desktop_, out));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "lumra website data delete failed: storage busy\n");
  EXPECT_FALSE(state::session_token(app_));
  EXPECT_EQ(system_keyring().get_secret().value(), std::nullopt);
  EXPECT_EQ(desktop_.navigations, std::vector<std::string>{""});
}

// Without a session no logout request is sent, yet the window still navigates and the mirror is
// reset.
TEST_F(SignInTest, SignOutWhenSignedOutSendsNothing) {
  SignOutOptions out;
  out.api_origin = server_->api_origin();
  EXPECT_TRUE(sign_out(app_, desktop_, out));
  EXPECT_TRUE(server_->log()["logouts"].empty());
  EXPECT_EQ(desktop_.navigations, std::vector<std::string>{""});
  EXPECT_TRUE(mirror_is_default());
}

TEST_F(SignInTest, SignOutGoesOnWhateverTheServerSays) {
  // The first pass uses the real server, the second an unreachable origin; both must clear the
  // local session.
  for (std::string origin : {server_->api_origin(), std::string("https://api.lumra.localhost:1")}) {
    // A token the server doesn't know, stored in the keyring and in memory.
    ASSERT_TRUE(save_session(SessionRecord{"lmr_unknown-to-server", std::nullopt, std::nullopt,
                                           std::nullopt, std::nullopt}));
    *app_.session.lock() = SessionRecord{"lmr_unknown-to-server", std::nullopt, std::nullopt,
                                         std::nullopt, std::nullopt};
    SignOutOptions out;
    out.api_origin = origin;
    EXPECT_TRUE(sign_out(app_, desktop_, out));
    EXPECT_FALSE(state::session_token(app_));
    EXPECT_EQ(system_keyring().get_secret().value(), std::nullopt);
  }
  // Only the first pass reached the server, which reports the token as unknown.
  EXPECT_EQ(server_->log()["logouts"], json::parse(R"([{"hadToken":true,"known":false,)"
                                                   R"("contentType":null,"contentLength":"0"}])"));
  EXPECT_EQ(desktop_.navigations, (std::vector<std::string>{"", ""}));

  // Broken locks are skipped; the rest still happens.
  app_.session.mark_broken();
  app_.cloud_cache.mark_broken();
  SignOutOptions out;
  out.api_origin = server_->api_origin();
  EXPECT_TRUE(sign_out(app_, desktop_, out));
  EXPECT_EQ(desktop_.navigations.size(), 3u);
}

}  // namespace
}  // namespace lumra::auth
