// URL patterns of remote page origins ("https://app.example.com/*", "https://*.example.com/*").
//
// Follows the URL Pattern standard for the forms that grants use: a protocol, a hostname that
// is either exact or "*." followed by a domain (the wildcard needs at least one label), an
// optional port (an absent port means the protocol's default port) and a pathname in which "*"
// matches any run of characters. Username, password, search and hash match anything. Any other
// pattern syntax (named groups, regular expressions, modifiers) is refused when compiling.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lumra::context {

// The components of a parsed URL, canonicalised the way URL patterns compare them: protocol
// and host in lower case without ":" or "//", the port empty when it is the default one.
struct UrlParts {
  std::string protocol;
  std::string hostname;
  std::string port;
  std::string pathname;
  std::string search;  // without "?"
  std::string hash;    // without "#"
};

// Parses an absolute URL. Refuses what it can't read with certainty (no scheme, an empty or
// percent-encoded host, a bad port).
std::expected<UrlParts, std::string> parse_url(std::string_view url);

class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> compile(std::string_view text);

  // True when the URL parses and every component matches.
  bool matches(std::string_view url) const;
  bool matches(const UrlParts& url) const;

  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::string protocol_;
  std::string hostname_;  // exact, or the domain after "*." when host_wildcard_
  bool host_wildcard_ = false;
  bool any_host_ = false;
  std::string port_;  // "*" for any
  std::string pathname_;
};

// Matches `text` against `pattern`, where "*" stands for any run of characters (also none).
bool wildcard_match(std::string_view pattern, std::string_view text);

}  // namespace lumra::context
