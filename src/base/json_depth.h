// Reading JSON from outside without letting its nesting cost more than its size.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base {

// Deepest nesting of arrays and objects accepted from outside (page calls, server replies,
// values copied into records). Deeper values would only risk the stack of the recursive
// JSON copy and output routines.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The one JSON value of the text (surrounding white space allowed); none when the text is
// not JSON or nests deeper than max_depth. The depth is checked while the value is built, so
// a deeply nested text is refused at its first level too many.
std::optional<nlohmann::json> parse_json_limited(std::string_view text,
                                                 std::size_t max_depth = kMaxJsonDepth);

}  // namespace base
