// Semantic versions (semver.org 2.0.0).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace lumra::context {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release part, without "-"
  std::string build;  // build part, without "+"

  static std::expected<SemVer, std::string> parse(std::string_view text);
  // major.minor.patch, then "-" pre and "+" build when present.
  std::string to_string() const;

  bool operator==(const SemVer&) const = default;
};

}  // namespace lumra::context
