#include "base/url.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Expected serialisations follow the URL Standard (checked against its reference behaviour
// in browsers).
TEST(UrlParse, NormalisesAsTheUrlStandard) {
  struct Case {
    const char* input;
    const char* href;  // nullptr: not a URL
  } cases[] = {
      // Schemes, hosts and ports.
      {"HTTP://LOCALHOST:47623/callback", "http://localhost:47623/callback"},
      {"http://127.1:47623", "http://127.0.0.1:47623/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"http://1.2.3.256/", nullptr},
      {"http://1.2.3.4.5/", nullptr},
      {"http://256.1/", nullptr},
      {"http://1.16777215/", "http://1.255.255.255/"},
      {"http://1.16777216/", nullptr},
      {"http://1.65536/", "http://1.1.0.0/"},
      {"http://4294967296/", nullptr},
      {"http://0x/", "http://0.0.0.0/"},
      {"http://foo.09/", nullptr},
      {"http://foo.0x/", nullptr},
      {"http://09.foo/", "http://09.foo/"},
      {"http://%6Cocalhost:47623/", "http://localhost:47623/"},
      {"http://exa%25mple/", nullptr},
      {"http://ex ample/", nullptr},
      {"http://[::1]:47623/callback", "http://[::1]:47623/callback"},
      {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://[1:0:0:2:0:0:0:3]/", "http://[1:0:0:2::3]/"},
      {"http://[1:0::]/", "http://[1::]/"},
      {"http://[::1/", nullptr},
      {"http://[::1::]/", nullptr},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr},
      {"http://[::127.0.0.01]/", nullptr},
      {"http://example.com:80/", "http://example.com/"},
      {"https://example.com:443/x", "https://example.com/x"},
      {"https://example.com:80/x", "https://example.com:80/x"},
      {"http://example.com:/", "http://example.com/"},
      {"http://example.com:0080/", "http://example.com/"},
      {"http://example.com:65536/", nullptr},
      {"http://example.com:4x/", nullptr},
      {"http://:80/", nullptr},
      {"http:///x", "http://x/"},
      {"http://user:pa:ss@host/", "http://user:pa%3Ass@host/"},
      {"http://a@b@host/", "http://a%40b@host/"},
      {"http://user@/", nullptr},
      {"http:example.com/a", "http://example.com/a"},
      {"http:\\\\example.com\\a\\b", "http://example.com/a/b"},
      {"  http://example.com/\t\n\r ", "http://example.com/"},
      {"http://exa\tmple.com/", "http://example.com/"},
      {"file:///tmp/x", nullptr},
      {"no scheme", nullptr},
      {"1http://x/", nullptr},
      {"", nullptr},
      // Paths and dot segments.
      {"http://h/a/./b/../c", "http://h/a/c"},
      {"http://h/a/%2e/b/%2E%2e/c", "http://h/a/c"},
      {"http://h/../../x", "http://h/x"},
      {"http://h/a/..", "http://h/"},
      {"http://h/a/.", "http://h/a/"},
      {"http://h/callback//", "http://h/callback//"},
      {"http://h/a b/ü", "http://h/a%20b/%C3%BC"},
      {"http://h/%zz", "http://h/%zz"},
      {"http://h?x", "http://h/?x"},
      // Queries and fragments.
      {"http://h/?a='b c'#f g", "http://h/?a=%27b%20c%27#f%20g"},
      {"http://h/#a?b", "http://h/#a?b"},
      // Non-special schemes: opaque hosts and paths.
      {"lumra://auth/callback?code=x", "lumra://auth/callback?code=x"},
      {"LUMRA://AUTH/x", "lumra://AUTH/x"},
      {"lumra:auth/callback", "lumra:auth/callback"},
      {"lumra:/auth", "lumra:/auth"},
      {"lumra:///auth", "lumra:///auth"},
      {"lumra://auth", "lumra://auth"},
      {"lumra://h:99999/", nullptr},
      {"lumra://h:0/", "lumra://h:0/"},
      {"lumra://:1/", nullptr},
      {"lumra://a b/", nullptr},
      {"lumra://h%20x/", "lumra://h%20x/"},
      {"lumra://ü/", "lumra://%C3%BC/"},
      {"lumra://[::1]/", "lumra://[::1]/"},
      {"lumra://h/a/../b", "lumra://h/b"},
      {"lumra://h/a\\b", "lumra://h/a\\b"},
      {"lumra:/.//x", "lumra:/.//x"},
      {"lumra:a b?q r", "lumra:a b?q%20r"},
      {"lumra:", "lumra:"},
      {"lumra://today", "lumra://today"},
      {"lumra://h/?a='b'", "lumra://h/?a='b'"},
      // Bytes that are not UTF-8 become U+FFFD before encoding.
      {"lumra://h/\xff", "lumra://h/%EF%BF%BD"},
  };
  for (const auto& c : cases) {
    auto href = normalize_url(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(href) << c.input << " gave " << href.value_or("");
    } else {
      ASSERT_TRUE(href) << c.input;
      EXPECT_EQ(*href, c.href) << c.input;
      // Serialising is idempotent.
      EXPECT_EQ(normalize_url(*href), *href) << c.input;
    }
  }
}

TEST(UrlParse, ExposesTheParts) {
  auto url = parse_url("HTTPS://User:Pw@Example.COM:8443/a/b?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->username, "User");
  EXPECT_EQ(url->password, "Pw");
  EXPECT_EQ(url->host, "example.com");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path(), "/a/b");
  EXPECT_EQ(url->query, "q=1");
  EXPECT_EQ(url->fragment, "frag");

  auto opaque = parse_url("lumra:auth/callback?code=1");
  ASSERT_TRUE(opaque);
  EXPECT_FALSE(opaque->host);
  EXPECT_TRUE(opaque->has_opaque_path);
  EXPECT_EQ(opaque->path(), "auth/callback");

  auto empty_host = parse_url("lumra:///x");
  ASSERT_TRUE(empty_host);
  EXPECT_EQ(empty_host->host, "");
  auto no_port = parse_url("http://h:80/");
  ASSERT_TRUE(no_port);
  EXPECT_FALSE(no_port->port);
}

TEST(FormUrlencoded, ParsesPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* query;
    Pairs pairs;
  } cases[] = {
      {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
      {"&&a&=x&", {{"a", ""}, {"", "x"}}},
      {"a=b=c", {{"a", "b=c"}}},
      {"c+d=e+f%20g%2B", {{"c d", "e f g+"}}},
      {"x=%zz%4", {{"x", "%zz%4"}}},
      {"x=%C3%BC", {{"x", "ü"}}},
      {"x=%FF%C3", {{"x", "\xEF\xBF\xBD\xEF\xBF\xBD"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_form_urlencoded(c.query), c.pairs) << c.query;
}

TEST(FormUrlencoded, SerialisesBytes) {
  EXPECT_EQ(form_urlencode("http://127.0.0.1:47623/callback"),
            "http%3A%2F%2F127.0.0.1%3A47623%2Fcallback");
  EXPECT_EQ(form_urlencode("a b*-._~!'()ü"), "a+b*-._%7E%21%27%28%29%C3%BC");
}

}  // namespace
}  // namespace base
