/*
 * Decodes raw JSON string tokens and builds CloudRecords. Each record copies its text into one
 * allocation after a Block that holds the member spans, and an escaped string id is decoded and
 * stored after the text so id() can return a view. The typed accessors find a member through its
 * span in that text, decoding strings and parsing integers only when asked. Copies rebuild a block
 * from the other record's text and spans; a JSON tree is made only by value().
 */
#include "state/cloud_record.h"

#include <charconv>
#include <cstring>
#include <new>

#include "state/json_reader.h"
#include "state/json_util.h"
#include "base/utf8.h"

namespace lumra::state {
namespace {

// Any character outside 0-9 and a-f is read as an upper-case A-F digit.
unsigned hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  return static_cast<unsigned>(c - 'A' + 10);
}

// Four hex digits starting at s[i], most significant first: "00e9" gives 0xE9.
unsigned read_hex4(std::string_view s, std::size_t i) {
  unsigned v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = (v << 4) | hex_digit(s[i + k]);
  return v;
}

// A number token with no fraction or exponent: "12" passes, "1.0" and "1e3" do not.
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
  // The quotes are dropped; a token shorter than 2 characters gives an empty result.
  std::string_view s = token.size() >= 2 ? token.substr(1, token.size() - 2) : std::string_view();
  out.clear();
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Each step appends the run up to the next backslash at once; a backslash that ends the string
    // is copied as it is.
    std::size_t slash = s.find('\\', i);
    if (slash == std::string_view::npos || slash + 1 >= s.size()) {
      out.append(s.substr(i));
      break;
    }
    out.append(s.substr(i, slash - i));
    i = slash;
    // i now points at the escape letter; the loop's ++i moves past it.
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
        base::append_utf8(out, cp);
        break;
      }
      default:
        // Any other letter stands for itself.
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

// Undoes make's placement new: the Block is destroyed by hand, then its raw memory is given back
// with the operator delete that matches make's operator new.
void CloudRecord::Free::operator()(Block* block) const noexcept {
  block->~Block();
  ::operator delete(block);
}

std::unique_ptr<CloudRecord::Block, CloudRecord::Free> CloudRecord::make(
    std::string_view text, const RecordFields& fields) {
  const JsonSpan& id = fields[static_cast<std::size_t>(RecordField::id)];
  std::string escaped_id;
  // The id is decoded once here so that id() needs no decoding later.
  if (id.kind == JsonKind::string && id.escaped) escaped_id = unescape_json_string(id.in(text));
  // A 100-byte text with an id decoded to 8 bytes takes sizeof(Block) + 108 bytes.
  void* memory = ::operator new(sizeof(Block) + text.size() + escaped_id.size());
  // id_begin and id_size start at 0, so an id that is not a string reads as empty.
  auto* block = new (memory) Block{fields, static_cast<std::uint32_t>(text.size()), 0, 0};
  char* chars = static_cast<char*>(memory) + sizeof(Block);
  std::memcpy(chars, text.data(), text.size());
  if (id.kind == JsonKind::string && !id.escaped) {
    // Spans count from the start of the text, which sits right after the Block.
    block->id_begin = id.begin + 1;  // inside the quotes
    block->id_size = id.size - 2;
  } else if (!escaped_id.empty()) {
    std::memcpy(chars + text.size(), escaped_id.data(), escaped_id.size());
    // The decoded id follows the text, so it starts at text_size.
    block->id_begin = block->text_size;
    block->id_size = static_cast<std::uint32_t>(escaped_id.size());
  }
  return std::unique_ptr<Block, Free>(block);
}

CloudRecord::CloudRecord(const nlohmann::json& value) {
  // The compact text is read with this thread's reader to find the member spans.
  std::string text = dump_compact(value);
  RecordFields fields;
  local_reader().read_record(text, fields);
  block_ = make(text, fields);
}

CloudRecord::CloudRecord(std::string_view text, const RecordFields& fields)
    : block_(make(text, fields)) {}

// The copy gets its own new allocation; the two records share nothing.
CloudRecord::CloudRecord(const CloudRecord& other)
    : block_(make(other.text(), other.block_->fields)) {}

CloudRecord& CloudRecord::operator=(const CloudRecord& other) {
  // Assigning the new block frees the old one.
  if (this != &other) block_ = make(other.text(), other.block_->fields);
  return *this;
}

nlohmann::json CloudRecord::value() const {
  // Parsing without exceptions: text that does not parse gives a null tree.
  json v = json::parse(text(), nullptr, false);
  return v.is_discarded() ? json() : v;
}

std::optional<std::string> CloudRecord::string_field(RecordField f) const {
  const JsonSpan& span = field(f);
  if (span.kind != JsonKind::string) return std::nullopt;
  std::string_view token = span.in(text());
  if (span.escaped) return unescape_json_string(token);
  return std::string(token.substr(1, token.size() - 2));
}

bool CloudRecord::string_equals(RecordField f, std::string_view s) const {
  const JsonSpan& span = field(f);
  if (span.kind != JsonKind::string) return false;
  std::string_view token = span.in(text());
  if (span.escaped) return unescape_json_string(token) == s;
  return token.substr(1, token.size() - 2) == s;
}

std::optional<std::int64_t> CloudRecord::int64_field(RecordField f) const {
  const JsonSpan& span = field(f);
  if (span.kind != JsonKind::number) return std::nullopt;
  std::string_view token = span.in(text());
  // from_chars fails on values beyond int64, such as 9223372036854775808, and on tokens it does
  // not consume to their end.
  if (!integer_token(token)) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return v;
}

bool CloudRecord::positive_integer(RecordField f) const {
  const JsonSpan& span = field(f);
  if (span.kind != JsonKind::number) return false;
  std::string_view token = span.in(text());
  // Negative tokens are refused before parsing; unsigned parsing then takes values up to
  // 18446744073709551615, so "0" gives false and "7" true.
  if (!integer_token(token) || token.front() == '-') return false;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), v);
  return ec == std::errc() && end == token.data() + token.size() && v > 0;
}

}  // namespace lumra::state
