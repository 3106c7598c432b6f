/*
 * Writes a text and a line break to standard error, looping over partial writes and giving up
 * without a report on an error or a zero-byte write.
 */
#include "base/diagnostic.h"

#include <unistd.h>

#include <string>

namespace base {

void write_stderr_line(std::string_view text) {
  std::string line(text);
  line += '\n';
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace base
