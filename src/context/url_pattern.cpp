/*
 * Compiles the remote-origin patterns of grants and checks page URLs against them. read_page_url
 * takes base::parse_url's reading but refuses a text whose host that parser would rewrite, so a
 * pattern only ever meets hosts as written. compile splits a pattern into a lowercased protocol, a
 * hostname, a canonical port and a path. matches compares these component by component, using
 * wildcard_match for the path.
 */
#include "context/url_pattern.h"

#include "base/text.h"

namespace lumra::context {
namespace {

// Unknown protocols have no default port, so any explicit port on them stays in the pattern.
std::string_view default_port(std::string_view protocol) {
  if (protocol == "http" || protocol == "ws") return "80";
  if (protocol == "https" || protocol == "wss") return "443";
  if (protocol == "ftp") return "21";
  return {};
}

// Digits to the canonical decimal text; the default port of the protocol becomes empty.
std::expected<std::string, std::string> canonical_port(std::string_view port,
                                                       std::string_view protocol) {
  if (port.empty()) return std::string();
  unsigned long value = 0;
  for (char c : port) {
    if (!base::is_digit(c)) return std::unexpected("bad port");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // The range check runs after each digit, so long digit runs can't overflow value. to_string
    // drops leading zeros, so "0443" becomes "443", and with https it then becomes the empty
    // string.
    if (value > 65535) return std::unexpected("port out of range");
  }
  std::string text = std::to_string(value);
  // The empty string stands for the protocol's default port. For example, "https" with "443" gives
  // "", while "8080" stays "8080".
  if (text == default_port(protocol)) return std::string();
  return text;
}

bool valid_host_char(char c) {
  // Forbidden domain code points of the URL standard, plus "%" and non-ASCII: a host that
  // needs decoding or IDNA mapping is not read here.
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  static constexpr std::string_view kForbidden = "#%/:<>?@[\\]^|";
  return kForbidden.find(c) == std::string_view::npos;
}

// The host as written in the text after "scheme://": after the user name and password, before
// the port, the path, the query or the fragment.
std::string_view written_host(std::string_view rest, bool special) {
  // In special URLs a backslash ends the authority just as a slash does.
  std::string_view authority = rest.substr(0, rest.find_first_of(special ? "/\\?#" : "/?#"));
  // Only the text after the last "@" counts, so "u@x@host" yields "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 literal keeps its brackets and its inner colons, so the port colon is looked for only
  // after "]". An unclosed bracket returns the whole authority.
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    return close == std::string_view::npos ? authority : authority.substr(0, close + 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

// Matches greedily and backtracks to the last "*" only, letting it swallow one more character on
// each mismatch. Trace with pattern "/a*c" and text "/abxc": the star sets mark=2; "c" fails
// against "b", then against "x"; it then meets "c" at t=4, and the match succeeds.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::expected<base::Url, std::string> read_page_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces are no part of a URL.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  // A tab or line break left inside the text is refused because the parsed URL would no longer be
  // the text as written.
  if (text.find_first_of("\t\n\r") != std::string_view::npos)
    return std::unexpected("URL holds a tab or line break");
  auto url = base::parse_url(text);
  if (!url) return std::unexpected("not a URL");
  // A non-special URL without a host is returned as parsed. It can only match a pattern whose host
  // is "*", because every other pattern needs a non-empty hostname.
  if (!url->host) {
    if (url->is_special()) return std::unexpected("special URL without a host");
    return std::move(*url);
  }
  // The scheme is ASCII, so the text after it starts where the scheme as written ends.
  std::string_view rest = text.substr(url->scheme.size() + 1);
  const bool special = url->is_special();
  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  // Refuses "https:example.com" and "https:/example.com", which the parse accepted.
  if (rest.size() < 2 || !is_slash(rest[0]) || !is_slash(rest[1]))
    return std::unexpected("host without two slashes before it");
  std::string_view host = written_host(rest.substr(2), special);
  if (host.find('%') != std::string_view::npos) return std::unexpected("percent-encoded host");
  // The comparison ignores case, so "EXAMPLE.com" passes. A shortened IPv4 address or a non-ASCII
  // host, which the parser rewrites, differs from the written text and is refused.
  if (base::lower(host) != base::lower(*url->host))
    return std::unexpected("host not in its serialised form");
  return std::move(*url);
}

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
  UrlPattern pat;
  pat.text_ = std::string(text);
  auto fail = [&](std::string why) {
    return std::unexpected("URL pattern " + std::string(text) + ": " + why);
  };
  // These characters are URL Pattern syntax that is not implemented here. Refusing "?" and "#"
  // keeps search and hash out of patterns, and refusing "@" means the authority never needs
  // splitting at a user name.
  static constexpr std::string_view kUnsupported = "(){}+?#\\@";
  if (text.find_first_of(kUnsupported) != std::string_view::npos)
    return fail("unsupported pattern syntax");
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("no protocol");
  pat.protocol_ = base::lower(text.substr(0, sep));
  for (char c : pat.protocol_)
    if (!base::is_alpha(c) && !base::is_digit(c) && c != '+' && c != '-' && c != '.')
      return fail("bad protocol");
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // The path keeps its leading slash; an authority with no slash after it has an empty path.
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

  std::string_view host = authority, port;
  if (auto pc = authority.find(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  if (host.empty()) return fail("no hostname");
  // "*" alone matches any host. "*.example.com" keeps "example.com" and requires at least one
  // label before it when matching.
  if (host == "*") {
    pat.any_host_ = true;
  } else if (host.starts_with("*.")) {
    pat.host_wildcard_ = true;
    host.remove_prefix(2);
  }
  if (!pat.any_host_) {
    if (host.empty()) return fail("no domain after the wildcard");
    for (char c : host)
      if (c == '*' || !valid_host_char(c)) return fail("bad hostname");
    pat.hostname_ = base::lower(host);
  }
  if (port == "*") {
    pat.port_ = "*";
  } else {
    auto p = canonical_port(port, pat.protocol_);
    if (!p) return fail(p.error());
    pat.port_ = std::move(*p);
  }
  // A ":" in the path would start a named group in URL Pattern syntax.
  if (path.find(':') != std::string_view::npos) return fail("unsupported pattern syntax");
  pat.pathname_ = (path.empty() || path == "/") ? "*" : std::string(path);
  return pat;
}

// A text that read_page_url refuses never matches.
bool UrlPattern::matches(std::string_view url) const {
  auto read = read_page_url(url);
  return read && matches(*read);
}

bool UrlPattern::matches(const base::Url& url) const {
  // protocol_ was lowercased at compile time, and the scheme must equal it byte for byte.
  if (url.scheme != protocol_) return false;
  // Special hosts are in lower case already; an opaque host keeps its case as written.
  const std::string host = url.host ? base::lower(*url.host) : std::string();
  if (!any_host_) {
    if (host_wildcard_) {
      const std::string& h = host;
      // With hostname_ "example.com" (11 characters), the host needs at least 13 characters and a
      // dot just before the suffix. "a.example.com" matches; "example.com" is too short, and
      // "badexample.com" has "d" where the dot must be.
      if (h.size() < hostname_.size() + 2) return false;
      if (!h.ends_with(hostname_)) return false;
      if (h[h.size() - hostname_.size() - 1] != '.') return false;
    } else if (host != hostname_) {
      return false;
    }
  }
  // An absent port becomes the empty string, which equals the port_ of a pattern written without a
  // port or with its default one.
  const std::string port = url.port ? std::to_string(*url.port) : std::string();
  if (port_ != "*" && port_ != port) return false;
  // Only the path is matched further; user name, password, query and fragment are never looked at.
  return wildcard_match(pathname_, url.path());
}

}  // namespace lumra::context
