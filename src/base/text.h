// Small text helpers: ASCII character classes and case, and the text of an errno value.
#pragma once

#include <string>
#include <string_view>

namespace base {

// ASCII only: no locale is consulted.
inline bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
inline bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
// The text with ASCII capitals in lower case; every other byte as it is.
std::string lower(std::string_view text);

// The system's description of an errno value.
std::string errno_text(int err);

}  // namespace base
