/*
 * Parses, prints and orders semantic versions. parse cuts the build part at the first '+', then
 * the pre-release part at the first '-' of what is left, checks both with identifiers and reads
 * the three core numbers with number. compare_versions ranks by the core numbers and puts a
 * release above its pre-releases. It then walks the pre-release identifiers pairwise with
 * next_identifier and compare_identifiers; the build part never counts.
 */
#include "base/semver.h"

namespace base {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
bool ident_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}
bool is_number(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

// Only "0" itself may start with a zero. The overflow test comes before the multiply: with v at
// 1844674407370955161, a last digit of 5 still fits and gives UINT64_MAX, while 6 is reported as
// too large.
std::expected<std::uint64_t, std::string> number(std::string_view s, std::string_view what) {
  if (s.empty()) return std::unexpected(std::string(what) + " version is empty");
  if (s.size() > 1 && s[0] == '0')
    return std::unexpected(std::string(what) + " version has a leading zero");
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::unexpected(std::string(what) + " version is not a number");
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10)
      return std::unexpected(std::string(what) + " version is too large");
    v = v * 10 + d;
  }
  return v;
}

// Dot-separated identifiers; numeric ones of the pre-release part have no leading zero.
std::expected<void, std::string> identifiers(std::string_view s, bool pre) {
  const char* what = pre ? "pre-release" : "build metadata";
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    std::string_view id = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    // An empty part, or a leading, trailing or doubled dot, gives an empty identifier, so "1.0.0-"
    // and "1.0.0-a..b" both fail.
    if (id.empty()) return std::unexpected(std::string("empty ") + what + " identifier");
    bool numeric = true;
    for (char c : id) {
      if (!ident_char(c)) return std::unexpected(std::string("bad character in ") + what);
      if (!is_digit(c)) numeric = false;
    }
    // Only numeric pre-release identifiers refuse leading zeros; compare_identifiers relies on
    // that when it ranks them by length.
    if (pre && numeric && id.size() > 1 && id[0] == '0')
      return std::unexpected("numeric pre-release identifier has a leading zero");
    if (dot == std::string_view::npos) return {};
    start = dot + 1;
  }
}

// The next dot-separated identifier of `rest`, taken off its front.
std::string_view next_identifier(std::string_view& rest) {
  auto dot = rest.find('.');
  std::string_view id = rest.substr(0, dot);
  rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
  return id;
}

// Numbers of different length rank by length, and equal lengths rank by text, so "2" < "10" and
// "12" < "19". A number ranks below any other identifier, as in "2" < "rc". The rest compare by
// byte value, so "Z" < "a".
int compare_identifiers(std::string_view a, std::string_view b) {
  bool an = is_number(a), bn = is_number(b);
  if (an && bn) {
    // No leading zeros: the longer number is the larger, however long.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  } else if (an != bn) {
    return an ? -1 : 1;  // numeric identifiers come first
  }
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

std::expected<SemVer, std::string> SemVer::parse(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part comes off first, so a '-' inside it, as in "1.0.0+exp-sha", is not read as a
  // pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (auto r = identifiers(v.build, false); !r) return std::unexpected(r.error());
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (auto r = identifiers(v.pre, true); !r) return std::unexpected(r.error());
  }
  auto d1 = core.find('.');
  auto d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
  if (d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
    return std::unexpected("version " + std::string(text) + " is not major.minor.patch");
  auto major = number(core.substr(0, d1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = number(core.substr(d2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

int compare_versions(const SemVer& a, const SemVer& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  std::string_view ra = a.pre, rb = b.pre;
  while (!ra.empty() && !rb.empty())
    if (int c = compare_identifiers(next_identifier(ra), next_identifier(rb)); c != 0) return c;
  // A longer list of identifiers ranks higher when all before are equal.
  if (ra.empty() != rb.empty()) return ra.empty() ? -1 : 1;
  return 0;
}

}  // namespace base
