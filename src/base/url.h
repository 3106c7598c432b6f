// A small URL parser after the WHATWG URL Standard, for absolute URLs without a base:
// the special schemes http, https, ws, wss and ftp (IPv4 and IPv6 hosts, default ports,
// dot segments, backslashes) and every non-special scheme (opaque hosts, opaque paths),
// plus the application/x-www-form-urlencoded parser and byte serializer.
//
// Limits: "file:" URLs are not parsed, and a special URL whose host has non-ASCII
// characters (an internationalised domain name) is refused rather than mapped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace base {

struct Url {
  std::string scheme;  // lower case, without the ':'
  std::string username;
  std::string password;
  // Serialised host: a lower-case domain, a dotted-decimal IPv4 address, an IPv6 address
  // in brackets, or an opaque host as written (non-special schemes). None when the URL has
  // no authority; the empty string for "scheme:///path" of a non-special scheme.
  std::optional<std::string> host;
  // None when absent or equal to the scheme's default port.
  std::optional<std::uint16_t> port;
  bool has_opaque_path = false;
  std::string opaque_path;                 // when has_opaque_path
  std::vector<std::string> path_segments;  // otherwise
  std::optional<std::string> query;        // without the '?'
  std::optional<std::string> fragment;     // without the '#'

  bool is_special() const;
  // The serialised path: the opaque path, or "/" before each segment.
  std::string path() const;
  // The whole serialised URL.
  std::string href() const;
};

// Parses an absolute URL; none when the text is not one.
std::optional<Url> parse_url(std::string_view input);

// Parses a URL and gives its serialisation: the normalised text of a link.
std::optional<std::string> normalize_url(std::string_view input);

// application/x-www-form-urlencoded: name/value pairs of a query ('+' is a space, percent
// escapes decoded, bytes that are not UTF-8 become U+FFFD).
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input);

// application/x-www-form-urlencoded byte serializer for one name or value: ASCII letters,
// digits and "*-._" stay, a space becomes '+', every other byte a %XX escape.
std::string form_urlencode(std::string_view text);

}  // namespace base
