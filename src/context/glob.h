// Glob patterns for window and web-view labels: "*" any run, "?" one character, "[...]" a class
// ("[!...]" negated, "a-z" ranges), "\" takes the next character literally. Case-sensitive.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace lumra::context {

class GlobPattern {
 public:
  static std::expected<GlobPattern, std::string> compile(std::string_view text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

}  // namespace lumra::context
