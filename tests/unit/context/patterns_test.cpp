/*
 * Checks the two matchers used for grants: URL patterns, compiled once and matched against page
 * URLs, and glob patterns for window labels. The URL cases show that hosts compare without case,
 * the default port equals none, user-info is set aside before the host is read, and a wildcard
 * stands for whole leading labels, while encoded, shortened or otherwise malformed URLs are taken
 * only as written. Patterns with syntax beyond this fail to compile.
 */
#include <string>

#include <gtest/gtest.h>

#include "context/glob.h"
#include "context/url_pattern.h"

namespace lumra::context {
namespace {

TEST(context_url_pattern, Matching) {
  struct Case {
    const char* pattern;
    const char* url;
    bool match;
  };
  const Case cases[] = {
      {"https://app.example.com/*", "https://app.example.com/", true},
      {"https://app.example.com/*", "https://app.example.com", true},
      {"https://app.example.com/*", "https://app.example.com/x/y?z=1#w", true},
      {"https://app.example.com/*", "https://APP.Example.com/", true},
      {"https://app.example.com/*", "https://app.example.com:443/", true},
      {"https://app.example.com/*", "https://app.example.com:8443/", false},
      {"https://app.example.com/*", "https://user:pw@app.example.com/", true},
      {"https://app.example.com/*", "https://app.example.com.evil/", false},
      {"https://app.example.com/*", "https://app.example.com@evil/", false},
      {"https://app.example.com/*", "https://evil\\@app.example.com/", false},
      {"https://app.example.com/*", "http://app.example.com/", false},
      {"https://app.example.com/*", "wss://app.example.com/", false},
      {"https://app.example.com/*", "https://app%2eexample.com/", false},
      {"https://app.example.com/*", "app://localhost/index.html", false},
      {"https://app.example.com/*", "https:app.example.com/", false},
      {"https://app.example.com/*", "https://app.example.com:99999/", false},
      {"https://app.example.com:8443/*", "https://app.example.com:8443/", true},
      {"https://app.example.com:8443/*", "https://app.example.com:08443/", true},
      {"https://app.example.com:8443/*", "https://app.example.com/", false},
      {"https://*.example.com/*", "https://a.example.com/", true},
      {"https://*.example.com/*", "https://a.b.example.com/p", true},
      {"https://*.example.com/*", "https://example.com/", false},
      {"https://*.example.com/*", "https://.example.com/", false},
      {"https://*.example.com/*", "https://aexample.com/", false},
      {"https://*.example.com/*", "https://a.example.com.evil/", false},
      {"https://app.example.com/app/*", "https://app.example.com/app/x", true},
      {"https://app.example.com/app/*", "https://app.example.com/other", false},
      {"https://app.example.com/app/*", "https://app.example.com/app/../admin", false},
      {"https://app.example.com/app/*", "https://app.example.com/app/%2e%2e/admin", false},
      {"https://app.example.com", "https://app.example.com/anything", true},
      // Taken only as written: the URL Standard would repair each of these into a match.
      {"https://app.example.com/*", "https://app.exa\tmple.com/", false},
      {"https://app.example.com/*", "https://app.example.com\n/", false},
      {"https://app.example.com/*", "https:/app.example.com/", false},
      {"https://app.example.com/*", "https:///app.example.com/", false},
      {"https://app.example.com/*", "https://%61pp.example.com/", false},
      {"https://127.0.0.1/*", "https://0x7f.1/", false},
      {"app://localhost/*", "app://local%68ost/x", false},
      {"https://app.example.com/*", "  https:\\\\app.example.com/\x01", true},
      {"https://127.0.0.1/*", "https://127.0.0.1/", true},
      {"app://localhost/*", "app://LocalHost/x", true},
  };
  // Each pattern must compile first, so a failed match is never confused with a failed compile.
  for (const auto& c : cases) {
    auto p = UrlPattern::compile(c.pattern);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->matches(c.url), c.match) << c.pattern << " vs " << c.url;
  }
}

TEST(context_url_pattern, UnsupportedSyntaxDoesNotCompile) {
  // Rejected: no scheme or an empty one, groups, named parts, braces, a query or fragment in the
  // pattern, a wildcard that is not a whole leading label, a bad or out-of-range port, user-info,
  // and an empty host.
  for (const char* bad : {"app.example.com/*", "://x/*", "https://(a|b).example.com/*",
                          "https://x.example.com/:id", "https://x.example.com/*?q",
                          "https://x.example.com/#h", "https://*./*", "https://a*b.example.com/*",
                          "https://x.example.com:port/*", "https://x.example.com:70000/*",
                          "https://u@x.example.com/*", "https:///*", "https://x/{a}*"})
    EXPECT_FALSE(UrlPattern::compile(bad)) << bad;
}

TEST(context_glob, LabelPatterns) {
  struct Case {
    const char* pattern;
    const char* label;
    bool match;
  };
  // Labels compare exactly and with case; * also matches nothing, ? exactly one character,
  // brackets take sets and ranges with ! to negate, and a backslash makes the next character
  // literal.
  const Case cases[] = {
      {"main", "main", true}, {"main", "Main", false},   {"main", "main2", false},
      {"main", "", false},    {"w-*", "w-1", true},      {"w-*", "w-", true},
      {"w-?", "w-12", false}, {"[gm]*", "glance", true}, {"[!gm]*", "mini", false},
      {"a\\*", "a*", true},   {"a\\*", "ab", false},     {"[a-c]x", "bx", true},
  };
  for (const auto& c : cases) {
    auto g = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g) << c.pattern;
    EXPECT_EQ(g->matches(c.label), c.match) << c.pattern << " vs " << c.label;
  }
  // An unclosed bracket or a trailing lone backslash does not compile.
  EXPECT_FALSE(GlobPattern::compile("[main"));
  EXPECT_FALSE(GlobPattern::compile("main\\"));
}

}  // namespace
}  // namespace lumra::context
