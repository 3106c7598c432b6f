#include "auth/callback.h"

#include <gtest/gtest.h>

#include "unit/auth/loopback_support.h"
#include "auth/loopback.h"
#include "base/url.h"

namespace lumra::auth {
namespace {

const std::string kCode10 = "abcdefghij";

TEST(AuthCallback, AcceptsOnlyTheCallbackForms) {
  const std::string q = "?code=" + kCode10;
  struct Case {
    std::string url;
    bool accepted;
  } cases[] = {
      // Loopback return addresses.
      {"http://127.0.0.1:47623/callback" + q, true},
      {"http://127.0.0.1:47623" + q, true},
      {"http://127.0.0.1:47623/" + q, true},
      {"http://127.0.0.1:47623/callback/" + q, true},
      {"http://127.0.0.1:47623/callback//" + q, true},
      {"http://127.0.0.1:47623/x/../callback" + q, true},
      {"http://localhost:47623/callback" + q, true},
      {"http://LOCALHOST:47623/callback" + q, true},
      {"http://127.1:47623/callback" + q, true},
      {"http://[::1]:47623/callback" + q, true},
      {"http://[0::1]:47623" + q, true},
      {"HTTP://127.0.0.1:047623/callback" + q, true},
      {"http://127.0.0.1:47623/auth" + q, false},
      {"http://127.0.0.1:47623/callbackx" + q, false},
      {"http://127.0.0.1:47623/%63allback" + q, false},
      {"http://127.0.0.1:47624/callback" + q, false},
      {"http://127.0.0.1/callback" + q, false},
      {"http://127.0.0.1:80/callback" + q, false},
      {"http://127.0.0.2:47623/callback" + q, false},
      {"http://localhost.:47623/callback" + q, false},
      {"http://127.0.0.1:47623@evil.example/callback" + q, false},
      {"http://127.0.0.1:47623//evil.example/callback" + q, false},
      {"http://127.0.0.1:47623/callback#code=" + kCode10, false},
      {"ws://127.0.0.1:47623/callback" + q, false},
      // Deep links.
      {"lumra://auth/callback" + q, true},
      {"lumra://auth" + q, true},
      {"lumra://auth/anything/else" + q, true},
      {"lumra://AUTH/x" + q, false},
      {"lumra://other/auth/callback" + q, true},
      {"lumra://other/auth" + q, true},
      {"lumra://other/auth/callback/" + q, true},
      {"lumra://other/auth/x" + q, false},
      {"lumra:auth/callback" + q, true},
      {"lumra:auth" + q, true},
      {"lumra:/auth/callback" + q, true},
      {"lumra:///auth" + q, true},
      {"lumra:auth/callback/" + q, true},
      {"lumra:authx" + q, false},
      {"lumra://other/x/../auth" + q, true},
      {"LUMRA://auth" + q, true},
      {"lumra://today" + q, false},
      {"other://auth/callback" + q, false},
      // Any https host with the fixed path.
      {"https://example.com/lumra-desktop/callback" + q, true},
      {"https://example.com:8443/lumra-desktop/callback/" + q, true},
      {"https://example.com/lumra-desktop/callback/x" + q, false},
      {"http://example.com/lumra-desktop/callback" + q, false},
      // Not URLs.
      {"", false},
      {"auth/callback" + q, false},
  };
  for (const auto& c : cases) {
    auto code = parse_auth_callback(c.url);
    EXPECT_EQ(code.has_value(), c.accepted) << c.url;
    if (code) {
      EXPECT_EQ(*code, kCode10) << c.url;
    }
  }
}

TEST(AuthCallback, ChecksTheFirstCodePair) {
  const std::string base = "http://127.0.0.1:47623/callback?";
  struct Case {
    std::string query;
    std::optional<std::string> code;
  } cases[] = {
      {"code=" + std::string(10, 'a'), std::string(10, 'a')},
      {"code=" + std::string(9, 'a'), std::nullopt},
      {"code=" + std::string(200, 'Z'), std::string(200, 'Z')},
      {"code=" + std::string(201, 'Z'), std::nullopt},
      {"code=AZaz09-_AZaz09-_", "AZaz09-_AZaz09-_"},
      {"code=abcde.fghij", std::nullopt},
      {"code=abcde%20fghij", std::nullopt},
      {"code=abcde+fghij", std::nullopt},
      {"code=abcde%2Dfghij", "abcde-fghij"},  // escapes are decoded first
      {"code=abcdefghi%C3%BC", std::nullopt},
      {"code=abcdefghi%FF", std::nullopt},
      {"code=", std::nullopt},
      {"code", std::nullopt},
      {"Code=" + kCode10, std::nullopt},
      {"state=x&code=" + kCode10, kCode10},
      {"code=bad&code=" + kCode10, std::nullopt},
      {"code=" + kCode10 + "&code=bad", kCode10},
      {"&&code=" + kCode10 + "&", kCode10},
      {"c%6Fde=" + kCode10, kCode10},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_auth_callback(base + c.query), c.code) << c.query;
  EXPECT_FALSE(parse_auth_callback("http://127.0.0.1:47623/callback"));
}

TEST(AuthStartUrl, BuildsTheFormEncodedQuery) {
  auto url = auth_start_url("google", "http://127.0.0.1:47623/callback",
                            "https://api.lumra.localhost:8443");
  ASSERT_TRUE(url);
  EXPECT_EQ(*url,
            "https://api.lumra.localhost:8443/api/v1/auth/google/start"
            "?success=http%3A%2F%2F127.0.0.1%3A47623%2Fcallback");
  auto apple = auth_start_url("apple", "lumra://auth/callback?x=a b", "https://API.example:443");
  ASSERT_TRUE(apple);
  EXPECT_EQ(*apple,
            "https://api.example/api/v1/auth/apple/start?success=lumra%3A%2F%2Fauth%2Fcallback%3Fx%"
            "3Da+b");
}

TEST(AuthStartUrl, RefusesUnknownProvidersAndBadOrigins) {
  for (const char* provider : {"Google", "APPLE", "github", "", "google "}) {
    auto url = auth_start_url(provider, "http://127.0.0.1:47623/callback", "https://a.example");
    ASSERT_FALSE(url) << provider;
    EXPECT_EQ(url.error(), "مزوّد الدخول غير معروف");
  }
  for (const char* origin : {"", "not a url", "https://exa mple"}) {
    auto url = auth_start_url("google", "http://127.0.0.1:47623/callback", origin);
    ASSERT_FALSE(url) << origin;
    EXPECT_EQ(url.error(), "رابط الدخول غير صالح");
  }
  // The build's own origin is a URL.
  EXPECT_TRUE(auth_start_url("apple", "http://localhost:47623/callback"));
}

// ---- the loopback listener's request handling (no sockets) ----------------------------

using testing::kSignedInPage;
using testing::kWaitingPage;
using testing::loopback_reply;

TEST(LoopbackRequest, RepliesWithTheTwoPages) {
  EXPECT_EQ(kSignedInPage.size(), 220u);
  EXPECT_EQ(kWaitingPage.size(), 185u);
  auto ok =
      handle_loopback_request("GET /callback?code=" + kCode10 + " HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ok.code, kCode10);
  EXPECT_EQ(ok.reply, loopback_reply(kSignedInPage));
  auto waiting = handle_loopback_request("GET /favicon.ico HTTP/1.1\r\n\r\n");
  EXPECT_FALSE(waiting.code);
  EXPECT_EQ(waiting.reply, loopback_reply(kWaitingPage));
}

TEST(LoopbackRequest, TakesTheTargetFromTheFirstLine) {
  const std::string c = "code=" + kCode10;
  struct Case {
    std::string bytes;
    std::string target;
    bool code;
  } cases[] = {
      {"GET /callback?" + c + " HTTP/1.1\r\n", "/callback?" + c, true},
      {"POST /?" + c + " HTTP/1.1\r\n", "/?" + c, true},
      {"BREW /callback/?" + c + "\n", "/callback/?" + c, true},
      {"GET /callback?" + c, "/callback?" + c, true},  // no line end at all
      {"  GET \t /callback?" + c + "   HTTP/1.1", "/callback?" + c, true},
      {"GET\xC2\xA0/callback?" + c + " x", "/callback?" + c, true},  // U+00A0 separates words
      {"GET\xE3\x80\x80/callback?" + c, "/callback?" + c, true},     // U+3000 too
      {"GET /auth/callback?" + c + " HTTP/1.1\r\n", "/auth/callback?" + c, false},
      {"GET http://127.0.0.1:47623/callback?" + c + " HTTP/1.1\r\n",
       "http://127.0.0.1:47623/callback?" + c, false},
      {"GET /callback?code=abcdefghi HTTP/1.1\r\n", "/callback?code=abcdefghi", false},
      {"GET\r\n", "/", false},
      {"GET", "/", false},
      {"", "/", false},
      {"\r\n/callback?" + c, "/", false},
      {"GET\r\n/callback?" + c + " x", "/", false},
      {"GET /callback?code=abc\r\n", "/callback?code=abc", false},
      {"GET /callback?code=abcde\xFF"
       "fghij HTTP/1.1\r\n",
       "/callback?code=abcde\xEF\xBF\xBD"
       "fghij",
       false},
      {"GET /callback?" + c + "\r\r\n", "/callback?" + c, true},  // the lone CR is white space
      {"GET /callback?code=abcdefghij\x0b"
       "x",
       "/callback?" + c, true},
      {std::string("GET /callback?code=abcdefghij\0x", 31),
       std::string("/callback?code=abcdefghij\0x", 27), false},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(loopback_request_target(k.bytes), k.target) << k.bytes;
    auto handled = handle_loopback_request(k.bytes);
    EXPECT_EQ(handled.code.has_value(), k.code) << k.bytes;
    EXPECT_EQ(handled.reply, loopback_reply(k.code ? kSignedInPage : kWaitingPage));
  }
}

}  // namespace
}  // namespace lumra::auth
