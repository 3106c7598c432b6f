#include "base/json_writer.h"

#include <charconv>

#include <nlohmann/json.hpp>

namespace base {

void append_json_integer(std::string& out, std::int64_t value) {
  char digits[24];
  auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
  out.append(digits, end);
}

void append_json_text(std::string& out, std::string_view text) {
  out += nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

JsonObjectWriter& JsonObjectWriter::integer(JsonKey key, std::int64_t value) {
  append_json_integer(member(key), value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::text(JsonKey key, std::string_view value) {
  append_json_text(member(key), value);
  return *this;
}

JsonObjectWriter& JsonObjectWriter::text_or_null(JsonKey key,
                                                 const std::optional<std::string>& value) {
  if (value) return text(key, *value);
  return null(key);
}

}  // namespace base
