/*
 * Decodes UTF-8 one character at a time, and builds validation, repair, truncation by character
 * count and the white-space tests on that one decoder. decode_utf8 narrows the range allowed for
 * the first continuation byte after certain lead bytes, so overlong forms, surrogates and values
 * past U+10FFFF stop at the byte that breaks them. Every other function walks the text by the size
 * decode_utf8 returns. Trimming from the end steps back with start_of_last and checks each step by
 * decoding forward again.
 */
#include "base/utf8.h"

namespace base {
namespace {

// The start of the character that ends just before `end` (end > 0): a step back over at most
// three continuation bytes, taken only when the character read there really ends at `end`;
// else the last byte alone.
std::size_t start_of_last(std::string_view text, std::size_t end) {
  std::size_t i = end - 1;
  std::size_t steps = 0;
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  // Decoding forward checks the step: for 'a' followed by a stray 0x80, i stops on 'a', whose size
  // of 1 does not reach end, so only the 0x80 is taken.
  if (i + decode_utf8(text, i).size == end) return i;
  return end - 1;
}

}  // namespace

Utf8Char decode_utf8(std::string_view text, std::size_t at) {
  auto b = static_cast<unsigned char>(text[at]);
  if (b <= 0x7F) return {b, 1, true};
  std::size_t needed;
  char32_t code_point;
  // Only the first continuation byte gets narrowed bounds; they go back to 80..BF once it is
  // accepted.
  unsigned char lower_bound = 0x80, upper_bound = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    needed = 1;
    code_point = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    needed = 2;
    code_point = b & 0x0F;
    // With A0 as the lowest second byte after E0, overlong three-byte forms are refused; with 9F
    // as the highest after ED, the surrogates are refused.
    if (b == 0xE0) lower_bound = 0xA0;
    if (b == 0xED) upper_bound = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    needed = 3;
    code_point = b & 0x07;
    if (b == 0xF0) lower_bound = 0x90;
    if (b == 0xF4) upper_bound = 0x8F;
  } else {
    return {kReplacementCharacter, 1, false};
  }
  std::size_t seen = 0;
  std::size_t j = at + 1;
  // A byte out of range breaks the loop without advancing j, so it is not counted here and is read
  // again as the next character; the text's end also stops the loop.
  while (seen < needed && j < text.size()) {
    auto c = static_cast<unsigned char>(text[j]);
    if (c < lower_bound || c > upper_bound) break;
    lower_bound = 0x80;
    upper_bound = 0xBF;
    code_point = (code_point << 6) | (c & 0x3F);
    ++seen;
    ++j;
  }
  if (seen == needed) return {code_point, j - at, true};
  // For E2 82 followed by 'A', seen is 1 of the 2 needed and the size is 2.
  return {kReplacementCharacter, j - at, false};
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

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Char c = decode_utf8(bytes, i);
    if (!c.valid) return false;
    i += c.size;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    Utf8Char c = decode_utf8(bytes, i);
    if (c.valid)
      out.append(bytes.substr(i, c.size));
    else
      out += kReplacement;
    i += c.size;
  }
  return out;
}

std::string cut_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // An invalid maximal subpart counts as one character and a valid sequence is never split; a
  // count past the end gives the whole text.
  for (std::size_t n = 0; i < text.size() && n < count; ++n) i += decode_utf8(text, i).size;
  return std::string(text.substr(0, i));
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t white_space_at(std::string_view text, std::size_t at) {
  Utf8Char c = decode_utf8(text, at);
  return c.valid && is_white_space(c.code_point) ? c.size : 0;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t size = white_space_at(text, begin);
    if (size == 0) break;
    begin += size;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = start_of_last(text, end);
    // A start below begin would step back into bytes the front loop already dropped, so the scan
    // stops there.
    if (start < begin || white_space_at(text, start) == 0) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool has_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = decode_utf8(text, i);
    if (c.valid && is_white_space(c.code_point)) return true;
    i += c.size;
  }
  return false;
}

}  // namespace base
