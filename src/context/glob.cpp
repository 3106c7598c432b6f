/*
 * Validates and matches shell-style glob patterns for window and web-view labels. compile checks
 * only that every escape has a following character and every class is closed, and stores the text
 * unchanged; matches then walks the pattern against the label recursively, relying on that check
 * to avoid reading past the pattern. A star tries every split point of the remaining label, and
 * classes are re-measured and tested on each use.
 */
#include "context/glob.h"

namespace lumra::context {
namespace {

// Length of the class starting at pattern[i] == '[', or 0 when it is not closed.
std::size_t class_length(std::string_view p, std::size_t i) {
  std::size_t j = i + 1;
  if (j < p.size() && p[j] == '!') ++j;
  // So "[]a]" is a class of "]" and "a" with length 4, and "[!]x]" a negated class with length 5;
  // "[abc" gives 0.
  if (j < p.size() && p[j] == ']') ++j;  // a leading "]" is a member
  while (j < p.size() && p[j] != ']') ++j;
  return j < p.size() ? j - i + 1 : 0;
}

bool class_matches(std::string_view cls, char c) {
  // cls is "[...]" including brackets.
  std::string_view body = cls.substr(1, cls.size() - 2);
  bool negate = !body.empty() && body[0] == '!';
  if (negate) body.remove_prefix(1);
  bool hit = false;
  for (std::size_t k = 0; k < body.size(); ++k) {
    // A dash between two members forms a range; a dash at either end of the body is a literal, as
    // in "[a-]".
    if (k + 2 < body.size() && body[k + 1] == '-') {
      if (c >= body[k] && c <= body[k + 2]) hit = true;
      k += 2;
    } else if (body[k] == c) {
      hit = true;
    }
  }
  return hit != negate;
}

bool match_from(std::string_view p, std::size_t pi, std::string_view s, std::size_t si) {
  while (pi < p.size()) {
    char pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      if (pi == p.size()) return true;
      for (std::size_t k = si; k <= s.size(); ++k)
        if (match_from(p, pi, s, k)) return true;
      return false;
    }
    // Every non-star token consumes one label character, so an exhausted label fails here.
    if (si == s.size()) return false;
    if (pc == '?') {
      ++pi;
    } else if (pc == '[') {
      std::size_t len = class_length(p, pi);
      if (!class_matches(p.substr(pi, len), s[si])) return false;
      pi += len;
    } else {
      if (pc == '\\') ++pi;
      if (p[pi] != s[si]) return false;
      ++pi;
    }
    ++si;
  }
  // Success needs both pattern and label consumed: "win-*" matches "win-main", but "win-?" does
  // not match "win-".
  return si == s.size();
}

}  // namespace

std::expected<GlobPattern, std::string> GlobPattern::compile(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      if (i + 1 == text.size())
        return std::unexpected("glob " + std::string(text) + ": dangling \\");
      ++i;
    } else if (text[i] == '[') {
      std::size_t len = class_length(text, i);
      if (len == 0) return std::unexpected("glob " + std::string(text) + ": unclosed [");
      i += len - 1;
    }
  }
  GlobPattern g;
  g.text_ = std::string(text);
  return g;
}

bool GlobPattern::matches(std::string_view label) const {
  return match_from(text_, 0, label, 0);
}

}  // namespace lumra::context
