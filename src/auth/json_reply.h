// Reading a server's JSON reply without letting its nesting cost more than its size.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumra::auth {

// Deepest nesting of arrays and objects accepted in a reply; the replies read here nest two
// levels.
inline constexpr std::size_t kMaxReplyDepth = 128;

// The one JSON value of the text (surrounding white space allowed); none when the text is
// not JSON or nests deeper than max_depth. The depth is checked while the value is built, so
// a deeply nested reply is refused at its first level too many.
std::optional<nlohmann::json> parse_json_reply(std::string_view text,
                                               std::size_t max_depth = kMaxReplyDepth);

}  // namespace lumra::auth
