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

#include "base/url.h"

namespace lumra::context {

// The calling page's URL as the grant check reads it: base::parse_url's reading, refused where
// that reading would repair the text rather than take it as written. Refused are tabs and line
// breaks inside the text, a special URL without exactly two slashes before its host, and a host
// that is percent-encoded or not in its serialised form (non-ASCII, a shortened or hexadecimal
// IPv4 address, an IPv6 address not in its shortest form). User name and password are read
// and then ignored; in a special URL a backslash ends the host as a slash does.
std::expected<base::Url, std::string> read_page_url(std::string_view text);

class UrlPattern {
 public:
  static std::expected<UrlPattern, std::string> compile(std::string_view text);

  // True when read_page_url reads the URL and every component matches.
  bool matches(std::string_view url) const;
  bool matches(const base::Url& url) const;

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
