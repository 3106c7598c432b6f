/*
 * Parses absolute URLs into Url and writes them back, and reads and writes form-urlencoded text.
 * parse_url cleans the input, reads and lower-cases the scheme and cuts off fragment and query.
 * For special schemes and "//" forms it then hands the authority to parse_authority, which uses
 * parse_host and through it the IPv4 and IPv6 parsers, and hands the rest to parse_path; other
 * inputs keep an opaque path. Url::href joins the parts again, so normalize_url is a parse
 * followed by href.
 */
#include "base/url.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "base/text.h"
#include "base/utf8.h"

namespace base {
namespace {

bool is_hex(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// Callers check is_hex first; the last branch assumes 'A' to 'F'.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

// The percent-encode sets, as predicates over one byte. Every byte above 0x7E is in all of
// them, so encoding byte by byte equals encoding the UTF-8 of each code point.
enum class EncodeSet { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Path builds on Query, and Userinfo builds on Path. The range '[' to '^' covers '[', '\', ']' and
// '^'.
bool in_set(unsigned char b, EncodeSet set) {
  if (b < 0x20 || b > 0x7E) return true;
  switch (set) {
    case EncodeSet::C0Control:
      return false;
    case EncodeSet::Fragment:
      return b == ' ' || b == '"' || b == '<' || b == '>' || b == '`';
    case EncodeSet::Query:
      return b == ' ' || b == '"' || b == '#' || b == '<' || b == '>';
    case EncodeSet::SpecialQuery:
      return in_set(b, EncodeSet::Query) || b == '\'';
    case EncodeSet::Path:
      return in_set(b, EncodeSet::Query) || b == '?' || b == '^' || b == '`' || b == '{' ||
             b == '}';
    case EncodeSet::Userinfo:
      return in_set(b, EncodeSet::Path) || b == '/' || b == ':' || b == ';' || b == '=' ||
             b == '@' || (b >= '[' && b <= '^') || b == '|';
  }
  return true;
}

void append_escape(std::string& out, unsigned char b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[b >> 4];
  out += kHex[b & 0xF];
}

void percent_encode_into(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (in_set(b, set))
      append_escape(out, b);
    else
      out += c;
  }
}

// A '%' without two hex digits after it is copied unchanged, so "100%" and "%zz" survive, while
// "%41" becomes "A". The test i + 2 < size keeps both digit reads inside the text.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool is_forbidden_host_byte(unsigned char b) {
  switch (b) {
    case 0x00:
    case '\t':
    case '\n':
    case '\r':
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

// Domains also refuse C0 controls, DEL, and any '%' still present after decoding.
bool is_forbidden_domain_byte(unsigned char b) {
  return is_forbidden_host_byte(b) || b <= 0x1F || b == '%' || b == 0x7F;
}

// ---- IPv4 -------------------------------------------------------------------------------

// One part of an IPv4 address: decimal, octal with a leading 0, or hex after 0x. Values
// are capped so that an overlong part still compares as too large.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // A lone "0" stays decimal. "010" is octal 8, and "08" fails because 8 is not an octal digit. A
  // bare "0x" reads as zero.
  int radix = 10;
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    radix = 16;
    text.remove_prefix(2);
  } else if (text.size() >= 2 && text[0] == '0') {
    radix = 8;
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (radix == 16) {
      if (!is_hex(c)) return std::nullopt;
      digit = hex_value(c);
    } else {
      if (!is_digit(c)) return std::nullopt;
      digit = c - '0';
      if (digit >= radix) return std::nullopt;
    }
    // The cap at 2^40 also keeps value * radix far below 2^64 for the next digit.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 40);
  }
  return value;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Decides whether a special host must be read as IPv4. After one trailing dot is dropped, the last
// label must be all decimal digits or parse as an IPv4 number. So "example.1." and "a.0x1f" count,
// while "example.com" and a lone "." do not.
bool ends_in_a_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(address >> 24) & 255,
                unsigned(address >> 16) & 255, unsigned(address >> 8) & 255,
                unsigned(address) & 255);
  return std::string(text);
}

// ---- IPv6 -------------------------------------------------------------------------------

std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view in) {
  // compress records the piece index where "::" stood. The pieces read after it are moved to the
  // end once the text is done.
  std::array<std::uint16_t, 8> address{};
  size_t piece = 0;
  std::optional<size_t> compress;
  size_t p = 0;
  auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };

  // A leading ':' must be "::"; ":1::" fails.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    ++piece;
    compress = piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // A ':' here directly follows another, so it is a second "::" when compress is already set.
    if (at(p) == ':') {
      if (compress) return std::nullopt;
      ++p;
      ++piece;
      compress = piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    while (length < 4 && at(p) != -1 && is_hex(static_cast<char>(at(p)))) {
      value = value * 16 + hex_value(static_cast<char>(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int seen = 0;
      while (at(p) != -1) {
        std::optional<unsigned> v4;
        if (seen > 0) {
          if (at(p) == '.' && seen < 4)
            ++p;
          else
            return std::nullopt;
        }
        if (at(p) == -1 || !is_digit(static_cast<char>(at(p)))) return std::nullopt;
        while (at(p) != -1 && is_digit(static_cast<char>(at(p)))) {
          unsigned n = static_cast<unsigned>(at(p) - '0');
          // A part that starts with 0 may have no more digits, so "01" fails.
          if (!v4)
            v4 = n;
          else if (*v4 == 0)
            return std::nullopt;
          else
            v4 = *v4 * 10 + n;
          if (*v4 > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *v4);
        ++seen;
        if (seen == 2 || seen == 4) ++piece;
      }
      if (seen != 4) return std::nullopt;
      break;
    } else if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // For "1::2", the 1 lands in piece 0, compress is 2 and the 2 lands in piece 2; one swap moves
  // it to piece 7, leaving zeros in pieces 1 to 6. Without "::", all eight pieces must have been
  // read.
  if (compress) {
    size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& a) {
  // The first longest run of two or more zero pieces is compressed.
  std::optional<size_t> compress;
  // Because best starts at 1, a single zero piece is never compressed. The strict > keeps the
  // first of equally long runs: 1:0:0:2:0:0:3:4 becomes "1::2:0:0:3:4".
  size_t best = 1;
  for (size_t i = 0; i < 8;) {
    if (a[i] != 0) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < 8 && a[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (size_t i = 0; i < 8; ++i) {
    if (ignore0 && a[i] == 0) continue;
    ignore0 = false;
    // The piece before the run has already written its ':', so one more gives "::"; at piece 0
    // both colons are written here. Pieces are lower-case hex without leading zeros, so ::1 gives
    // "[::1]".
    if (compress == i) {
      out += (i == 0) ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char piece[8];
    std::snprintf(piece, sizeof piece, "%x", unsigned(a[i]));
    out += piece;
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- hosts ------------------------------------------------------------------------------

std::optional<std::string> parse_host(std::string_view input, bool special) {
  if (!input.empty() && input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (!special) {
    // Opaque host: kept as written, C0 controls and non-ASCII bytes escaped.
    for (char c : input)
      if (is_forbidden_host_byte(static_cast<unsigned char>(c))) return std::nullopt;
    std::string out;
    percent_encode_into(out, input, EncodeSet::C0Control);
    return out;
  }
  // Decoding comes first so escaped bytes face the checks below: "a%2Fb" becomes "a/b" and is
  // refused, and "EXAMPLE%2Ecom" becomes "example.com".
  std::string domain = percent_decode(input);
  // Domain to ASCII: for an ASCII domain this is lower-casing. Internationalised names
  // (non-ASCII after decoding) are not supported here.
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    c = lower(c);
  }
  if (domain.empty()) return std::nullopt;
  for (char c : domain)
    if (is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  if (ends_in_a_number(domain)) return parse_ipv4(domain);
  return domain;
}

bool single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}

// Segments arrive path-encoded, which leaves '.' and '%' alone. So "..", ".%2e", "%2e." and
// "%2e%2e" count as double dots, in either case of the 'e'.
bool double_dot(std::string_view s) {
  auto is_dot = [](std::string_view t) {
    return t == "." || (t.size() == 3 && t[0] == '%' && t[1] == '2' && lower(t[2]) == 'e');
  };
  if (s == "..") return true;
  if (s.size() == 4)
    return (s[0] == '.' && is_dot(s.substr(1))) || (s[3] == '.' && is_dot(s.substr(0, 3)));
  if (s.size() == 6) return is_dot(s.substr(0, 3)) && is_dot(s.substr(3));
  return false;
}

// The path state over the text of a hierarchical path (the leading separator already
// consumed), resolving dot segments.
void parse_path(std::string_view text, bool special, std::vector<std::string>& segments) {
  auto is_sep = [&](char c) { return c == '/' || (special && c == '\\'); };
  std::string buffer;
  for (size_t i = 0; i <= text.size(); ++i) {
    bool end = i == text.size();
    if (end || is_sep(text[i])) {
      // A ".." drops the last segment, if there is one. A dot segment at the very end leaves an
      // empty segment, so the trailing slash stays: "a/b/.." gives "/a/", and "a/./b/../c" gives
      // "/a/c".
      if (double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(buffer);
      }
      buffer.clear();
    } else {
      percent_encode_into(buffer, text.substr(i, 1), EncodeSet::Path);
    }
  }
}

// Splits "rest" into the part before '?' / '#', the query and the fragment.
void split_query_fragment(std::string_view& rest, Url& url) {
  // The fragment is cut at the first '#' before the query is looked for, so a '?' after the '#'
  // stays in the fragment. This runs before the authority is read, so parse_url must set the
  // scheme first: the query's encode set depends on it.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    std::string fragment;
    percent_encode_into(fragment, rest.substr(hash + 1), EncodeSet::Fragment);
    url.fragment = std::move(fragment);
    rest = rest.substr(0, hash);
  }
  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    std::string query;
    percent_encode_into(query, rest.substr(question + 1),
                        url.is_special() ? EncodeSet::SpecialQuery : EncodeSet::Query);
    url.query = std::move(query);
    rest = rest.substr(0, question);
  }
}

// The authority (credentials, host, port). False on failure.
bool parse_authority(std::string_view authority, bool special, Url& url) {
  // The last '@' ends the credentials, so "a@b@host" has username "a%40b". The first ':' within
  // the credentials splits off the password.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    percent_encode_into(url.username, userinfo.substr(0, colon), EncodeSet::Userinfo);
    if (colon != std::string_view::npos)
      percent_encode_into(url.password, userinfo.substr(colon + 1), EncodeSet::Userinfo);
    authority = authority.substr(at + 1);
    if (authority.empty()) return false;
  }
  // The port begins at the first ':' outside brackets.
  size_t port_at = std::string_view::npos;
  bool in_brackets = false;
  for (size_t i = 0; i < authority.size(); ++i) {
    char c = authority[i];
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = false;
    if (c == ':' && !in_brackets) {
      port_at = i;
      break;
    }
  }
  std::string_view host_text = authority.substr(0, port_at);
  // A port with no host, as in ":8080", fails for every scheme. An empty host alone fails only for
  // special schemes; a non-special URL keeps an empty host.
  if (port_at != std::string_view::npos && host_text.empty()) return false;
  if (special && host_text.empty()) return false;
  auto host = parse_host(host_text, special);
  if (!host) return false;
  url.host = std::move(*host);
  if (port_at != std::string_view::npos) {
    std::string_view port_text = authority.substr(port_at + 1);
    // An empty port after ':' is dropped. The check after each digit stops at 65535, so the uint32
    // never overflows.
    if (!port_text.empty()) {
      std::uint32_t port = 0;
      for (char c : port_text) {
        if (!is_digit(c)) return false;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
        if (port > 65535) return false;
      }
      if (default_port(url.scheme) != port) url.port = static_cast<std::uint16_t>(port);
    }
  }
  return true;
}

}  // namespace

bool Url::is_special() const {
  return special_scheme(scheme);
}

std::string Url::path() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& segment : path_segments) {
    out += '/';
    out += segment;
  }
  return out;
}

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  } else if (!has_opaque_path && path_segments.size() > 1 && path_segments[0].empty()) {
    out += "/.";
  }
  out += path();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<Url> parse_url(std::string_view raw) {
  std::string cleaned = utf8_lossy(raw);
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  size_t first = 0, last = cleaned.size();
  while (first < last && static_cast<unsigned char>(cleaned[first]) <= 0x20) ++first;
  while (last > first && static_cast<unsigned char>(cleaned[last - 1]) <= 0x20) --last;
  std::string text;
  text.reserve(last - first);
  for (size_t i = first; i < last; ++i)
    if (cleaned[i] != '\t' && cleaned[i] != '\n' && cleaned[i] != '\r') text += cleaned[i];

  Url url;
  std::string_view rest = text;
  // The scheme starts with a letter and runs over letters, digits, '+', '-' and '.' up to a ':',
  // so "1http:" and "http//x" fail.
  if (rest.empty() || !is_alpha(rest[0])) return std::nullopt;
  size_t colon = 0;
  while (colon < rest.size() && (is_alpha(rest[colon]) || is_digit(rest[colon]) ||
                                 rest[colon] == '+' || rest[colon] == '-' || rest[colon] == '.'))
    ++colon;
  if (colon == rest.size() || rest[colon] != ':') return std::nullopt;
  for (char c : rest.substr(0, colon)) url.scheme += lower(c);
  rest.remove_prefix(colon + 1);
  if (url.scheme == "file") return std::nullopt;  // not supported here
  const bool special = url.is_special();

  split_query_fragment(rest, url);

  // Special schemes accept any run of '/' and '\', even none, so "http:example.com" and
  // "http:\\example.com" both read host example.com. The authority ends at the first '/' or '\'.
  if (special) {
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    size_t end = rest.find_first_of("/\\");
    if (!parse_authority(rest.substr(0, end), true, url)) return std::nullopt;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    parse_path(rest, true, url.path_segments);
    return url;
  }

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    size_t end = rest.find('/');
    if (!parse_authority(rest.substr(0, end), false, url)) return std::nullopt;
    if (end != std::string_view::npos) parse_path(rest.substr(end + 1), false, url.path_segments);
    return url;
  }
  if (rest.starts_with("/")) {
    parse_path(rest.substr(1), false, url.path_segments);
    return url;
  }
  // Anything else, as in "mailto:a@b", is an opaque path. Only C0 controls and bytes above 0x7E
  // are escaped, and dot segments are left as they are.
  url.has_opaque_path = true;
  percent_encode_into(url.opaque_path, rest, EncodeSet::C0Control);
  return url;
}

std::optional<std::string> normalize_url(std::string_view input) {
  auto url = parse_url(input);
  if (!url) return std::nullopt;
  return url->href();
}

// '+' becomes a space before decoding, so "%2B" still yields '+'. Only the first '=' splits, and
// empty pieces between '&'s are skipped: "a=1+2&&b=%2B&c" gives ("a","1 2"), ("b","+") and
// ("c","").
std::vector<std::pair<std::string, std::string>> parse_form_urlencoded(std::string_view input) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (auto sequence : split(input, '&')) {
    if (sequence.empty()) continue;
    size_t eq = sequence.find('=');
    std::string name(sequence.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : sequence.substr(eq + 1));
    std::replace(name.begin(), name.end(), '+', ' ');
    std::replace(value.begin(), value.end(), '+', ' ');
    pairs.emplace_back(utf8_lossy(percent_decode(name)), utf8_lossy(percent_decode(value)));
  }
  return pairs;
}

// A space becomes '+', and every other byte outside letters, digits, '*', '-', '.' and '_' becomes
// an upper-case escape, so "a b&c" gives "a+b%26c".
std::string form_urlencode(std::string_view raw) {
  std::string text = utf8_lossy(raw);
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (c == ' ')
      out += '+';
    else if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_')
      out += c;
    else
      append_escape(out, b);
  }
  return out;
}

}  // namespace base
