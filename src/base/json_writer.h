// One JSON object written member by member, in the order the members are given, as compact text
// (no white space). The program's fixed records (what the pages are answered, the stored session)
// are written this way, so that their members keep their order and the text is written once
// into its place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// A member's name, checked as the program is compiled: at most 28 bytes, none of them one that
// JSON escapes (a quote, a backslash, a control character). It carries its written form, a
// comma, the quoted name and the colon, so that a member's name costs one append.
class JsonKey {
 public:
  // Implicit, so that a literal stands for its key.
  consteval JsonKey(const char* name) {
    text_[0] = ',';
    text_[1] = '"';
    std::size_t n = 0;
    for (; name[n] != '\0'; ++n) {
      const char c = name[n];
      if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || n + 4 > sizeof text_)
        throw "a member name must be short and need no escape";
      text_[n + 2] = c;
    }
    text_[n + 2] = '"';
    text_[n + 3] = ':';
    size_ = static_cast<unsigned char>(n + 4);
  }

  // `,"name":`
  std::string_view text() const { return {text_, size_}; }

 private:
  char text_[32] = {};
  unsigned char size_ = 0;
};

// Writes `{`, then each member as it is given, then `}` on close(). Values are written as
// nlohmann::json's compact dump writes them (text escaped its way, invalid UTF-8 replaced by
// U+FFFD), or by the caller into member()'s string.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::string& out) : out_(out) { out_ += '{'; }
  JsonObjectWriter(const JsonObjectWriter&) = delete;
  JsonObjectWriter& operator=(const JsonObjectWriter&) = delete;

  // Writes the member's name; the caller then appends the value's JSON text to the string.
  std::string& member(JsonKey key) {
    std::string_view text = key.text();
    const std::size_t skip = first_ ? 1 : 0;  // no comma before the first member
    first_ = false;
    out_.append(text.data() + skip, text.size() - skip);
    return out_;
  }

  JsonObjectWriter& raw(JsonKey key, std::string_view json_text) {
    member(key).append(json_text);
    return *this;
  }
  JsonObjectWriter& boolean(JsonKey key, bool value) {
    member(key).append(value ? "true" : "false", value ? 4 : 5);
    return *this;
  }
  JsonObjectWriter& null(JsonKey key) { return raw(key, "null"); }
  JsonObjectWriter& integer(JsonKey key, std::int64_t value);
  JsonObjectWriter& text(JsonKey key, std::string_view value);
  // The text, or null when there is none.
  JsonObjectWriter& text_or_null(JsonKey key, const std::optional<std::string>& value);

  // Writes the closing brace; nothing may be written after it.
  void close() { out_ += '}'; }

 private:
  std::string& out_;
  bool first_ = true;
};

// Appends a number as JSON writes it.
void append_json_integer(std::string& out, std::int64_t value);
// Appends a text as a JSON string, escaped as nlohmann::json's compact dump escapes it.
void append_json_text(std::string& out, std::string_view text);

}  // namespace base
