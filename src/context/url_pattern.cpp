#include "context/url_pattern.h"

#include <algorithm>
#include <vector>

namespace lumra::context {
namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

std::string_view default_port(std::string_view protocol) {
  if (protocol == "http" || protocol == "ws") return "80";
  if (protocol == "https" || protocol == "wss") return "443";
  if (protocol == "ftp") return "21";
  return {};
}

bool is_special(std::string_view protocol) {
  return protocol == "http" || protocol == "https" || protocol == "ws" || protocol == "wss" ||
         protocol == "ftp" || protocol == "file";
}

// Digits to the canonical decimal text; the default port of the protocol becomes empty.
std::expected<std::string, std::string> canonical_port(std::string_view port,
                                                       std::string_view protocol) {
  if (port.empty()) return std::string();
  unsigned long value = 0;
  for (char c : port) {
    if (!is_digit(c)) return std::unexpected("bad port");
    value = value * 10 + static_cast<unsigned long>(c - '0');
    if (value > 65535) return std::unexpected("port out of range");
  }
  std::string text = std::to_string(value);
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

// Removes "." and ".." segments (also written with "%2e") from a special URL's path.
std::string normalise_path(std::string_view path) {
  std::vector<std::string> out;
  bool trailing = false;
  std::size_t i = 1;  // path starts with "/"
  while (i <= path.size()) {
    auto next = path.find('/', i);
    if (next == std::string_view::npos) next = path.size();
    std::string seg = lower(path.substr(i, next - i));
    bool last = next == path.size();
    if (seg == "." || seg == "%2e") {
      trailing = last;
    } else if (seg == ".." || seg == ".%2e" || seg == "%2e." || seg == "%2e%2e") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.emplace_back(path.substr(i, next - i));
      trailing = false;
    }
    i = next + 1;
  }
  std::string result;
  for (const auto& seg : out) result += "/" + seg;
  if (trailing || result.empty()) result += "/";
  return result;
}

}  // namespace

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

std::expected<UrlParts, std::string> parse_url(std::string_view url) {
  // Leading and trailing C0 controls and spaces are no part of a URL.
  while (!url.empty() && static_cast<unsigned char>(url.front()) <= 0x20) url.remove_prefix(1);
  while (!url.empty() && static_cast<unsigned char>(url.back()) <= 0x20) url.remove_suffix(1);
  if (url.find_first_of("\t\n\r") != std::string_view::npos)
    return std::unexpected("URL holds a tab or line break");

  UrlParts parts;
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(url[0]))
    return std::unexpected("URL without a scheme");
  for (char c : url.substr(0, colon))
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return std::unexpected("bad scheme");
  parts.protocol = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  const bool special = is_special(parts.protocol);

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::string_view after_authority = rest;
  if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
    rest.remove_prefix(2);
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    after_authority = rest.substr(end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos)
      authority.remove_prefix(at + 1);
    std::string_view host = authority, port;
    if (!authority.empty() && authority[0] == '[') {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return std::unexpected("unclosed IPv6 address");
      host = authority.substr(0, close + 1);
      std::string_view tail = authority.substr(close + 1);
      if (!tail.empty()) {
        if (tail[0] != ':') return std::unexpected("bad host");
        port = tail.substr(1);
      }
      for (char c : host.substr(1, host.size() - 2))
        if (!is_digit(c) && !(c >= 'a' && c <= 'f') && !(c >= 'A' && c <= 'F') && c != ':' &&
            c != '.')
          return std::unexpected("bad IPv6 address");
    } else {
      if (auto pc = authority.rfind(':'); pc != std::string_view::npos) {
        host = authority.substr(0, pc);
        port = authority.substr(pc + 1);
      }
      for (char c : host)
        if (!valid_host_char(c)) return std::unexpected("host needs decoding or is invalid");
    }
    if (host.empty() && special && parts.protocol != "file") return std::unexpected("empty host");
    parts.hostname = lower(host);
    auto p = canonical_port(port, parts.protocol);
    if (!p) return std::unexpected(p.error());
    parts.port = std::move(*p);
  } else if (special && parts.protocol != "file") {
    return std::unexpected("special URL without an authority");
  }

  std::string_view path = after_authority;
  auto hash_at = path.find('#');
  if (hash_at != std::string_view::npos) {
    parts.hash = std::string(path.substr(hash_at + 1));
    path = path.substr(0, hash_at);
  }
  auto query_at = path.find('?');
  if (query_at != std::string_view::npos) {
    parts.search = std::string(path.substr(query_at + 1));
    path = path.substr(0, query_at);
  }
  if (special) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    if (p.empty() || p[0] != '/') p.insert(p.begin(), '/');
    parts.pathname = normalise_path(p);
  } else {
    parts.pathname = std::string(path);
  }
  return parts;
}

std::expected<UrlPattern, std::string> UrlPattern::compile(std::string_view text) {
  UrlPattern pat;
  pat.text_ = std::string(text);
  auto fail = [&](std::string why) {
    return std::unexpected("URL pattern " + std::string(text) + ": " + why);
  };
  static constexpr std::string_view kUnsupported = "(){}+?#\\@";
  if (text.find_first_of(kUnsupported) != std::string_view::npos)
    return fail("unsupported pattern syntax");
  auto sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return fail("no protocol");
  pat.protocol_ = lower(text.substr(0, sep));
  for (char c : pat.protocol_)
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
      return fail("bad protocol");
  std::string_view rest = text.substr(sep + 3);
  auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);

  std::string_view host = authority, port;
  if (auto pc = authority.find(':'); pc != std::string_view::npos) {
    host = authority.substr(0, pc);
    port = authority.substr(pc + 1);
  }
  if (host.empty()) return fail("no hostname");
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
    pat.hostname_ = lower(host);
  }
  if (port == "*") {
    pat.port_ = "*";
  } else {
    auto p = canonical_port(port, pat.protocol_);
    if (!p) return fail(p.error());
    pat.port_ = std::move(*p);
  }
  if (path.find(':') != std::string_view::npos) return fail("unsupported pattern syntax");
  pat.pathname_ = (path.empty() || path == "/") ? "*" : std::string(path);
  return pat;
}

bool UrlPattern::matches(std::string_view url) const {
  auto parts = parse_url(url);
  return parts && matches(*parts);
}

bool UrlPattern::matches(const UrlParts& url) const {
  if (protocol_ != url.protocol) return false;
  if (!any_host_) {
    if (host_wildcard_) {
      const std::string& h = url.hostname;
      if (h.size() < hostname_.size() + 2) return false;
      if (!h.ends_with(hostname_)) return false;
      if (h[h.size() - hostname_.size() - 1] != '.') return false;
    } else if (url.hostname != hostname_) {
      return false;
    }
  }
  if (port_ != "*" && port_ != url.port) return false;
  return wildcard_match(pathname_, url.pathname);
}

}  // namespace lumra::context
