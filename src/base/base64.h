// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" fill).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

std::string base64_encode(std::string_view bytes);

// The bytes of a canonical encoding: whole groups of four, the last one filled with exactly
// the "=" it needs, no unused bits set, nothing else (no white space, no line breaks). None
// for any other text.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace base
