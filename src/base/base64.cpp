/*
 * Encodes bytes as standard padded base64, and decodes only the text that this encoder could have
 * produced. Both sides work in groups of three bytes and four characters, with sextet mapping each
 * character back to its 6-bit index.
 */
#include "base/base64.h"

#include <cstdint>

namespace base {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Every started group of three bytes makes four characters: 4 bytes give (4+2)/3*4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    // One leftover byte gives two characters and "==", two give three and "=": "M" (0x4D) encodes
    // as "TQ==".
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // "xx==" and "xxx=" only end the text.
    std::size_t data = 4;
    // A "=" is allowed only at the end of the last group; anywhere else, sextet returns -1 for it
    // and the whole text is refused.
    if (last && text[i + 3] == '=') data = text[i + 2] == '=' ? 2 : 3;
    std::uint32_t v = 0;
    for (std::size_t k = 0; k < data; ++k) {
      int s = sextet(text[i + k]);
      if (s < 0) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    // Moves a short group up to where four sextets would put it, so the byte extraction below is
    // the same for every group.
    v <<= 6 * (4 - data);
    // The bits after the last whole byte must be zero.
    if (data == 2 && (v & 0xFFFF) != 0) return std::nullopt;
    if (data == 3 && (v & 0xFF) != 0) return std::nullopt;
    out += static_cast<char>(v >> 16);
    if (data >= 3) out += static_cast<char>((v >> 8) & 0xFF);
    if (data == 4) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace base
