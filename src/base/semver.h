// Semantic versions (semver.org 2.0.0): reading, writing and precedence.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace base {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::string pre;    // pre-release part, without "-"
  std::string build;  // build part, without "+"

  static std::expected<SemVer, std::string> parse(std::string_view text);
  // major.minor.patch, then "-" pre and "+" build when present.
  std::string to_string() const;

  // Same text; for precedence, which ignores the build part, see compare_versions.
  bool operator==(const SemVer&) const = default;
};

// Precedence: negative, zero or positive as a is lower than, equal to or higher than b.
int compare_versions(const SemVer& a, const SemVer& b);

}  // namespace base
