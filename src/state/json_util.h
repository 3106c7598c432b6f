// Small JSON helpers shared by the sync code: strict comparison, integer reading, nesting
// depth and safe compact output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_depth.h"

namespace lumra::state {

using json = nlohmann::json;

// Deepest nesting of arrays and objects accepted from outside (server replies, page values
// that are copied into records): the limit of every JSON reader of the program.
using base::kMaxJsonDepth;

// The member of an object, or null when the value is no object or lacks the member.
const json* member(const json& value, const char* key);
// The member when it is a string.
const std::string* string_member(const json& value, const char* key);

// A JSON integer (no fraction, no exponent) whose value fits a signed 64-bit integer.
std::optional<std::int64_t> as_int64(const json& value);

// Equality with JSON types kept apart: the integer 30 and the number 30.0 differ; signed and
// unsigned integers of the same value are equal.
bool same_json(const json& a, const json& b);

// True when no array or object is nested deeper than `limit` levels. Iterative.
bool depth_within(const json& value, std::size_t limit = kMaxJsonDepth);

// Parses text as one JSON value without exceptions; none when it is not JSON or nests deeper
// than kMaxJsonDepth (found while reading, before a tree is built).
std::optional<json> parse_json_text(std::string_view text);

// Compact output (no white space, keys of objects in byte order); never throws.
std::string dump_compact(const json& value);

}  // namespace lumra::state
