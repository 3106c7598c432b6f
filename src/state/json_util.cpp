/*
 * Helpers over nlohmann::json for the sync code: lookups that return null instead of throwing,
 * int64 reading, type-strict equality, iterative depth measurement, and parsing and printing
 * without exceptions. parse_json_text runs the strict JsonReader walk before nlohmann's parser, so
 * a text that nests too deeply is refused before any tree is built.
 */
#include "state/json_util.h"

#include <limits>
#include <utility>
#include <vector>

#include "state/json_reader.h"

namespace lumra::state {

const json* member(const json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

const std::string* string_member(const json& value, const char* key) {
  const json* m = member(value, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::optional<std::int64_t> as_int64(const json& value) {
  if (value.is_number_unsigned()) {
    auto u = value.get<std::uint64_t>();
    // For example, unsigned 2^63 exceeds the int64 maximum and gives none. Floats always give
    // none, even 30.0.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return std::nullopt;
}

bool same_json(const json& a, const json& b) {
  if (a.is_number_integer() || b.is_number_integer()) {
    if (!a.is_number_integer() || !b.is_number_integer()) return false;
    // Unsigned values are never negative. Two negatives compare as int64, everything else as
    // uint64, so signed 5 equals unsigned 5.
    bool a_neg = !a.is_number_unsigned() && a.get<std::int64_t>() < 0;
    bool b_neg = !b.is_number_unsigned() && b.get<std::int64_t>() < 0;
    if (a_neg != b_neg) return false;
    if (a_neg) return a.get<std::int64_t>() == b.get<std::int64_t>();
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (a.is_number_float() || b.is_number_float()) {
    return a.is_number_float() && b.is_number_float() && a.get<double>() == b.get<double>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_json(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ia = a.begin();
    auto ib = b.begin();
    // Objects of equal size are walked in step. nlohmann's default object map keeps keys sorted,
    // so equal key sets line up.
    for (; ia != a.end(); ++ia, ++ib)
      if (ia.key() != ib.key() || !same_json(ia.value(), ib.value())) return false;
    return true;
  }
  return a == b;
}

bool depth_within(const json& value, std::size_t limit) {
  std::vector<std::pair<const json*, std::size_t>> stack;
  stack.emplace_back(&value, 0);
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (!v->is_structured()) continue;
    // The root container counts as level 1. For example, [[1]] has depth 2, so a limit of 1
    // refuses it, and a limit of 0 refuses any container.
    if (depth + 1 > limit) return false;
    for (const auto& child : *v)
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
  }
  return true;
}

std::optional<json> parse_json_text(std::string_view text) {
  // The nesting limit is checked before any tree is built, so a deep text costs no memory.
  if (!JsonReader().valid(text)) return std::nullopt;
  // With exceptions off, a parse failure yields a discarded value instead of throwing.
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

std::string dump_compact(const json& value) {
  // An indent of -1 gives compact output; invalid UTF-8 in strings is replaced rather than thrown
  // on.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace lumra::state
