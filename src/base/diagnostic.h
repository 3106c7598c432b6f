// One diagnostic line on standard error, written with a single call so that lines of
// different threads don't interleave.
#pragma once

#include <string_view>

namespace base {

// Writes the text and a line break; a failed write is dropped.
void write_stderr_line(std::string_view text);

}  // namespace base
