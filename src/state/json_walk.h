// The strict walk under the readers of state/json_reader.h: simdjson's on-demand parser, walked
// so that every value is checked as the tree parser would check it (RFC 8259, numbers past a
// double's reach read by the grammar), and nesting deeper than kMaxJsonDepth is refused as soon
// as it is reached.
//
// For state/json_reader.cpp alone. Its functions have internal linkage, as they had when they
// were part of that file: the compiler then inlines the walk into the reader, which keeps the
// reading of a sync page as fast as it was (out of line, the unchecked reading of a page took
// some 12% longer).
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "state/cloud_record.h"
#include "state/json_util.h"
#include "base/text.h"

namespace lumra::state::walk {
namespace {

namespace od = simdjson::ondemand;

// The token without the white space the parser leaves behind it.
std::string_view trimmed(std::string_view token) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!token.empty() && is_space(token.back())) token.remove_suffix(1);
  return token;
}

// A span of `kind` over a token of the text that begins at `base`.
JsonSpan span_at(JsonKind kind, std::string_view token, const char* base) {
  JsonSpan span;
  span.kind = kind;
  span.begin = static_cast<std::uint32_t>(token.data() - base);
  span.size = static_cast<std::uint32_t>(token.size());
  span.escaped = kind == JsonKind::string && token.find('\\') != std::string_view::npos;
  return span;
}

// A member's key: read in place when it holds no escape (the parser's first pass checked its
// characters and found its closing quote), else unescaped by the parser, which checks the
// escapes.
bool member_key(od::field& field, std::string_view& key) {
  const char* begin = field.key().raw();
  const char* end = begin;
  while (*end != '"' && *end != '\\') ++end;
  if (*end == '"') {
    key = std::string_view(begin, static_cast<std::size_t>(end - begin));
    return true;
  }
  return !field.unescaped_key().get(key);
}

// The power of ten just above the first significant digit of a number token (0.d x 10^order),
// saturated; very negative when every digit is 0.
long long decimal_order(std::string_view t, std::size_t exponent_at) {
  constexpr long long kFar = 1'000'000'000'000LL;
  std::string_view mantissa = t.substr(0, exponent_at);
  if (!mantissa.empty() && mantissa.front() == '-') mantissa.remove_prefix(1);
  std::size_t dot = mantissa.find('.');
  std::string_view whole = mantissa.substr(0, dot);
  std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : mantissa.substr(dot + 1);
  long long order;
  if (std::size_t first = whole.find_first_not_of('0'); first != std::string_view::npos) {
    order = static_cast<long long>(whole.size() - first);
  } else if (std::size_t lead = fraction.find_first_not_of('0'); lead != std::string_view::npos) {
    order = -static_cast<long long>(lead);
  } else {
    return -kFar;
  }
  long long exponent = 0;
  bool negative = false;
  if (exponent_at < t.size()) {
    std::size_t i = exponent_at + 1;
    if (t[i] == '+' || t[i] == '-') negative = t[i++] == '-';
    for (; i < t.size(); ++i) exponent = std::min(kFar, exponent * 10 + (t[i] - '0'));
  }
  return order + (negative ? -exponent : exponent);
}

// A number token the parser's own reading refused although the tree parser takes it: an
// exponent too long for simdjson (1e-99999999999999999999 is 0 to the tree parser). Read here
// by the grammar, then refused only when its value is too large for a double, as there.
bool number_text_reads(std::string_view t) {
  std::size_t i = 0;
  const std::size_t n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (base::is_digit(t[i])) {
    while (i < n && base::is_digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !base::is_digit(t[i])) return false;
    while (i < n && base::is_digit(t[i])) ++i;
  }
  std::size_t exponent_at = n;
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    exponent_at = i;
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !base::is_digit(t[i])) return false;
    while (i < n && base::is_digit(t[i])) ++i;
  }
  if (i != n) return false;
  double d;
  auto [end, ec] = std::from_chars(t.data(), t.data() + n, d);
  if (ec == std::errc()) return std::isfinite(d);
  if (ec != std::errc::result_out_of_range) return false;
  // Out of range: too small reads as 0, too large is refused.
  return decimal_order(t, exponent_at) <= 0;
}

bool number_reads(od::value& value) {
  std::string_view token = trimmed(value.raw_json_token());
  double d;
  if (!value.get_double().get(d)) return true;
  return number_text_reads(token);
}

// A string value. Without a backslash there is nothing left to check once the parser's first
// pass has looked at the text (quotes, control characters, UTF-8), so it is taken raw, not
// copied out; it is still consumed, so that the parser checks what follows it.
bool string_reads(od::value& value, std::string* text) {
  std::string_view token = trimmed(value.raw_json_token());
  if (token.size() >= 2 && token.back() == '"' && token.find('\\') == std::string_view::npos) {
    od::raw_json_string raw;
    if (value.get_raw_json_string().get(raw)) return false;
    if (text) text->assign(token.substr(1, token.size() - 2));
    return true;
  }
  std::string_view s;
  if (value.get_string().get(s)) return false;
  if (text) text->assign(s);
  return true;
}

// Hands each member of `object` to `on_member` (key, value) in order; false as soon as a member
// does not read or `on_member` answers false.
template <class OnMember>
bool each_member(od::object object, OnMember&& on_member) {
  for (auto member : object) {
    od::field field;
    if (std::move(member).get(field)) return false;
    std::string_view key;
    if (!member_key(field, key)) return false;
    if (!on_member(key, field.value())) return false;
  }
  return true;
}

bool check_value(od::value value, std::size_t level);

// `level` is the nesting level of the container itself: 1 for the root.
bool check_array(od::array array, std::size_t level) {
  if (level > kMaxJsonDepth) return false;
  for (auto element : array) {
    od::value value;
    if (std::move(element).get(value)) return false;
    if (!check_value(value, level + 1)) return false;
  }
  return true;
}

bool check_object(od::object object, std::size_t level) {
  if (level > kMaxJsonDepth) return false;
  return each_member(
      object, [level](std::string_view, od::value value) { return check_value(value, level + 1); });
}

// `level` is the level the value has when it is a container.
bool check_value(od::value value, std::size_t level) {
  od::json_type type;
  if (value.type().get(type)) return false;
  switch (type) {
    case od::json_type::array: {
      od::array array;
      if (value.get_array().get(array)) return false;
      return check_array(array, level);
    }
    case od::json_type::object: {
      od::object object;
      if (value.get_object().get(object)) return false;
      return check_object(object, level);
    }
    case od::json_type::string:
      return string_reads(value, nullptr);
    case od::json_type::number:
      return number_reads(value);
    case od::json_type::boolean: {
      bool b;
      return !value.get_bool().get(b);
    }
    case od::json_type::null: {
      bool is_null = false;
      return !value.is_null().get(is_null) && is_null;
    }
  }
  return false;
}

// Notes a container's kind and, when asked, its place; then rewinds it for the check.
template <class Container>
bool place_container(Container& container, JsonKind kind, bool container_place, std::size_t level,
                     const char* base, JsonSpan& span) {
  span = JsonSpan{kind};
  if (!container_place) return true;
  std::string_view raw;
  bool ignored;
  if (level > kMaxJsonDepth || container.raw_json().get(raw) || container.reset().get(ignored))
    return false;
  span = span_at(kind, trimmed(raw), base);
  return true;
}

// Checks a member's value and notes its kind and place; `text` receives a string's content.
// Containers get a place only when `container_place` is set.
bool read_member(od::value value, std::size_t level, const char* base, JsonSpan& span,
                 bool container_place = false, std::string* text = nullptr) {
  od::json_type type;
  if (value.type().get(type)) return false;
  switch (type) {
    case od::json_type::string: {
      std::string_view token = trimmed(value.raw_json_token());
      if (!string_reads(value, text)) return false;
      span = span_at(JsonKind::string, token, base);
      return true;
    }
    case od::json_type::number: {
      std::string_view token = trimmed(value.raw_json_token());
      if (!number_reads(value)) return false;
      span = span_at(JsonKind::number, token, base);
      return true;
    }
    case od::json_type::boolean: {
      bool b;
      if (value.get_bool().get(b)) return false;
      span = JsonSpan{b ? JsonKind::boolean_true : JsonKind::boolean_false};
      return true;
    }
    case od::json_type::null: {
      bool is_null = false;
      if (value.is_null().get(is_null) || !is_null) return false;
      span = JsonSpan{JsonKind::null};
      return true;
    }
    case od::json_type::array: {
      od::array array;
      if (value.get_array().get(array)) return false;
      return place_container(array, JsonKind::array, container_place, level, base, span) &&
             check_array(array, level);
    }
    case od::json_type::object: {
      od::object object;
      if (value.get_object().get(object)) return false;
      return place_container(object, JsonKind::object, container_place, level, base, span) &&
             check_object(object, level);
    }
  }
  return false;
}

// A value of a text that is known to be JSON within the nesting limit (the tree parser has read
// it): checked only when `checked`, else left for the parser to pass over.
bool pass_value(od::value value, std::size_t level, bool checked) {
  return !checked || check_value(value, level);
}

// A member's kind and place, as read_member notes them (containers without a place), or, when
// the text is known to be JSON, taken from its first character alone.
bool note_member(od::value value, std::size_t level, const char* base, JsonSpan& span,
                 bool checked) {
  if (checked) return read_member(value, level, base, span);
  od::json_type type;
  if (value.type().get(type)) return false;
  switch (type) {
    case od::json_type::string:
      span = span_at(JsonKind::string, trimmed(value.raw_json_token()), base);
      return true;
    case od::json_type::number:
      span = span_at(JsonKind::number, trimmed(value.raw_json_token()), base);
      return true;
    case od::json_type::boolean:
      span = JsonSpan{value.raw_json_token().front() == 't' ? JsonKind::boolean_true
                                                            : JsonKind::boolean_false};
      return true;
    case od::json_type::null:
      span = JsonSpan{JsonKind::null};
      return true;
    case od::json_type::array:
      span = JsonSpan{JsonKind::array};
      return true;
    case od::json_type::object:
      span = JsonSpan{JsonKind::object};
      return true;
  }
  return false;
}

// True when the parser has read the whole document.
bool at_end(od::document& doc) {
  const char* location;
  return doc.current_location().get(location) == simdjson::OUT_OF_BOUNDS;
}

// Reads the root: members of a root object go to `on_member` (key, value), any other value is
// checked; then nothing may follow it.
template <class OnMember>
bool read_root(od::document& doc, std::string_view text, bool& is_object, OnMember&& on_member) {
  is_object = false;
  od::json_type type;
  if (doc.type().get(type)) return false;
  bool ok = false;
  switch (type) {
    case od::json_type::object: {
      is_object = true;
      od::object object;
      if (doc.get_object().get(object)) return false;
      if (!each_member(object, on_member)) return false;
      ok = true;
      break;
    }
    case od::json_type::array: {
      od::array array;
      if (doc.get_array().get(array)) return false;
      ok = check_array(array, 1);
      break;
    }
    case od::json_type::string: {
      std::string_view s;
      ok = !doc.get_string().get(s);
      break;
    }
    case od::json_type::number: {
      std::string_view token;
      if (doc.raw_json_token().get(token)) return false;
      token = trimmed(token);
      double d;
      if (!doc.get_double().get(d)) {
        ok = true;
        break;
      }
      // Read by the grammar instead; the parser did not move past it, so look behind it here.
      std::string_view rest =
          text.substr(static_cast<std::size_t>(token.data() - text.data()) + token.size());
      return number_text_reads(token) &&
             rest.find_first_not_of(" \t\n\r") == std::string_view::npos;
    }
    case od::json_type::boolean:
    case od::json_type::null: {
      // simdjson 3.0.1 reads a bare true, false or null followed by white space as no such
      // value, and takes a bare false followed by other characters (falsex): read by the text,
      // as a number is when the parser refuses it.
      std::string_view token;
      if (doc.raw_json_token().get(token)) return false;
      std::string_view rest =
          trimmed(text.substr(static_cast<std::size_t>(token.data() - text.data())));
      if (type == od::json_type::null) return rest == "null";
      return rest == "true" || rest == "false";
    }
  }
  return ok && at_end(doc);
}

}  // namespace
}  // namespace lumra::state::walk
