// UTF-8: one character read at a time, validation, repair, and Unicode white space. Every
// reading here decodes the way the WHATWG Encoding Standard does: a sequence that is not
// well-formed UTF-8 (a stray byte, an overlong form, a surrogate, a value past U+10FFFF, a
// sequence cut short) reads as U+FFFD over its maximal subpart.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// One character of a text: its code point and how many bytes it takes (at least one).
struct Utf8Char {
  char32_t code_point;
  std::size_t size;
  bool valid;  // false for U+FFFD read in place of an invalid sequence
};

// The character that begins at `at` (before the text's end). An invalid sequence reads as
// U+FFFD, taking the bytes of its maximal subpart: the lead byte alone when it can begin no
// character, else the lead and the continuation bytes that fitted before the byte that broke
// it (which is read again as the start of the next character).
Utf8Char decode_utf8(std::string_view text, std::size_t at);

// Appends the UTF-8 form of a code point below 0x110000 (surrogates included, as their
// three-byte form; the caller decides whether it may have one).
void append_utf8(std::string& out, char32_t code_point);

// True when the bytes are well-formed UTF-8.
bool is_valid_utf8(std::string_view bytes);

// The text with every invalid sequence replaced by U+FFFD (one per maximal subpart); valid
// text comes back unchanged.
std::string utf8_lossy(std::string_view bytes);

// The first `count` characters of a text.
std::string cut_chars(std::string_view text, std::size_t count);

// Unicode White_Space.
bool is_white_space(char32_t c);
// The bytes of the white-space character that begins at `at`, or 0 when none does.
std::size_t white_space_at(std::string_view text, std::size_t at);
// The text without white space at either end.
std::string_view trim_white_space(std::string_view text);
// True when the text holds a white-space character anywhere.
bool has_white_space(std::string_view text);

}  // namespace base
