#include "state/cloud_record.h"

#include <charconv>

#include "state/json_reader.h"
#include "state/json_util.h"

namespace lumra::cloud {
namespace {

unsigned hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

unsigned read_hex4(std::string_view s, std::size_t i) {
  unsigned v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = (v << 4) | hex_digit(s[i + k]);
  return v;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool integer_token(std::string_view token) {
  return !token.empty() && token.find_first_of(".eE") == std::string_view::npos;
}

// One reader per thread for the records built here, which are small.
JsonReader& local_reader() {
  thread_local JsonReader reader;
  return reader;
}

}  // namespace

std::string unescape_json_string(std::string_view token) {
  std::string out;
  unescape_json_string_into(out, token);
  return out;
}

void unescape_json_string_into(std::string& out, std::string_view token) {
  std::string_view s = token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string_view();
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t slash = s.find('\\', i);
    if (slash == std::string_view::npos || slash + 1 >= s.size()) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, slash - i));
    i = slash;
    char e = s[++i];
    switch (e) {
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        if (i + 4 >= s.size()) break;  // not reached: the reader checked every escape
        char32_t cp = read_hex4(s, i + 1);
        i += 4;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.size() && s[i + 1] == '\\' &&
            s[i + 2] == 'u') {
          char32_t low = read_hex4(s, i + 3);
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        append_utf8(out, cp);
        break;
      }
      default:
        out.push_back(e);
        break;  // " \ /
    }
  }
}

void append_json_string(std::string& out, std::string_view token, bool escaped) {
  if (!escaped) {
    out += token;
    return;
  }
  out += dump_compact(json(unescape_json_string(token)));
}

CloudRecord::CloudRecord(const nlohmann::json& value) : text_(dump_compact(value)) {
  local_reader().read_record(text_, fields_, id_);
}

CloudRecord::CloudRecord(std::string text, std::string id, const RecordFields& fields)
    : text_(std::move(text)), id_(std::move(id)), fields_(fields) {}

nlohmann::json CloudRecord::value() const {
  json v = json::parse(text_, nullptr, false);
  return v.is_discarded() ? json() : v;
}

std::optional<std::string> CloudRecord::string_field(RecordField f) const {
  const JsonSpan& span = field(f);
  if (span.kind != JsonKind::string) return std::nullopt;
  std::string_view token = span.in(text_);
  if (span.escaped) return unescape_json_string(token);
  return std::string(token.substr(1, token.size() - 2));
}

bool CloudRecord::string_equals(RecordField f, std::string_view s) const {
  const JsonSpan& span = field(f);
  if (span.kind != JsonKind::string) return false;
  std::string_view token = span.in(text_);
  if (span.escaped) return unescape_json_string(token) == s;
  return token.substr(1, token.size() - 2) == s;
}

std::optional<std::int64_t> CloudRecord::int64_field(RecordField f) const {
  const JsonSpan& span = field(f);
  if (span.kind != JsonKind::number) return std::nullopt;
  std::string_view token = span.in(text_);
  if (!integer_token(token)) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return v;
}

bool CloudRecord::positive_integer(RecordField f) const {
  const JsonSpan& span = field(f);
  if (span.kind != JsonKind::number) return false;
  std::string_view token = span.in(text_);
  if (!integer_token(token) || token.front() == '-') return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  return ec == std::errc() && end == token.data() + token.size() && v > 0;
}

}  // namespace lumra::cloud
