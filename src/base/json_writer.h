// One JSON object written member by member, in the order the members are given, as compact text
// (no white space). The program's fixed records (what the pages are answered, the stored session)
// are written this way, so that their members keep their order and the text is written once
// into its place.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// Appends a number as JSON writes it.
inline void append_json_integer(std::string& out, std::int64_t value) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, written.ptr);
}
// Appends a text as a JSON string, escaped as nlohmann::json's compact dump escapes it.
void append_json_text(std::string& out, std::string_view text);

// A member's name, checked as the program is compiled: none of its bytes is one that JSON
// escapes (a quote, a backslash, a control character). A name is a template argument of the
// writer's calls, so that its written form, a comma, the quoted name and the colon, is a
// constant of the program and costs one append.
template <std::size_t N>
struct JsonKey {
  consteval JsonKey(const char (&name)[N]) {  // implicit: a literal stands for its key
    text[0] = ',';
    text[1] = '"';
    for (std::size_t i = 0; i + 1 < N; ++i) {
      const char c = name[i];
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20)
        throw "a member name must need no escape";
      text[i + 2] = c;
    }
    text[N + 1] = '"';
    text[N + 2] = ':';
  }

  char text[N + 3] = {};  // `,"name":`
};

// Writes `{`, then each member as it is given, then `}` on close(). Values are written as
// nlohmann::json's compact dump writes them (text escaped its way, invalid UTF-8 replaced by
// U+FFFD), or by the caller into member()'s string:
//
//   base::JsonObjectWriter(out).boolean<"ready">(true).text<"day">(day).close();
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  // Writes the member's name; the caller then appends the value's JSON text to the string.
  template <JsonKey K>
  std::string& member() {
    const std::size_t skip = first_ ? 1 : 0;  // no comma before the first member
    first_ = false;
    out_.append(K.text + skip, sizeof K.text - skip);
    return out_;
  }

  template <JsonKey K>
  JsonObjectWriter& raw(std::string_view json_text) {
    member<K>().append(json_text);
    return *this;
  }
  template <JsonKey K>
  JsonObjectWriter& boolean(bool value) {
    member<K>().append(value ? "true" : "false", value ? 4 : 5);
    return *this;
  }
  template <JsonKey K>
  JsonObjectWriter& null() {
    member<K>().append("null", 4);
    return *this;
  }
  template <JsonKey K>
  JsonObjectWriter& integer(std::int64_t value) {
    append_json_integer(member<K>(), value);
    return *this;
  }
  template <JsonKey K>
  JsonObjectWriter& text(std::string_view value) {
    append_json_text(member<K>(), value);
    return *this;
  }
  // The text, or null when there is none.
  template <JsonKey K>
  JsonObjectWriter& text_or_null(const std::optional<std::string>& value) {
    if (value) return text<K>(*value);
    return null<K>();
  }

  // Writes the closing brace; nothing may be written after it.
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace base
