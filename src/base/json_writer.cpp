/*
 * Escapes text by dumping it as a one-string nlohmann value, with invalid UTF-8 replaced.
 */
#include "base/json_writer.h"

#include <nlohmann/json.hpp>

namespace base {

void append_json_text(std::string& out, std::string_view text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace base
