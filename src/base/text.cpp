/*
 * ASCII lower-casing of a whole text, byte by byte, and strerror's text for an errno value.
 */
#include "base/text.h"

#include <cstring>

namespace base {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lower(c);
  return out;
}

std::string errno_text(int err) {
  return std::strerror(err);
}

}  // namespace base
