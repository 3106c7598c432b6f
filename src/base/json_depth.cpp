/*
 * Parses JSON through nlohmann's event interface, passing every event on to the library's own tree
 * builder while counting the arrays and objects that are open. When an array or object start goes
 * past the limit, the callback returns false, which ends sax_parse. parse_json_limited then
 * returns nothing, and the partly built tree is dropped.
 */
#include "base/json_depth.h"

namespace base {
namespace {

using nlohmann::json;
using DomBuilder = nlohmann::detail::json_sax_dom_parser<json>;

// nlohmann's own tree builder, with a depth count in front: refusing a level ends the parse.
class BoundedBuilder {
 public:
  // False turns off exceptions, so a syntax error makes parse_error return false instead of
  // throwing.
  BoundedBuilder(json& root, std::size_t max_depth) : dom_(root, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return dom_.number_float(v, s);
  }
  bool string(json::string_t& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool end_object() { return leave() && dom_.end_object(); }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() { return leave() && dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& e) {
    return dom_.parse_error(position, token, e);
  }

 private:
  // The outermost array or object is depth 1. With max_depth 128, the 128th level opens and the
  // 129th is refused. With max_depth 0, a lone scalar is still accepted.
  bool enter() { return ++depth_ <= max_depth_; }
  bool leave() {
    --depth_;
    return true;
  }

  DomBuilder dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
};

}  // namespace

std::optional<json> parse_json_limited(std::string_view text, std::size_t max_depth) {
  json value;
  BoundedBuilder builder(value, max_depth);
  if (!json::sax_parse(text.begin(), text.end(), &builder)) return std::nullopt;
  return value;
}

}  // namespace base
