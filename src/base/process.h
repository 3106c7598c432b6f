// The running program's own file, and starting it over.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace base {

// The executable the kernel started this process from (/proc/self/exe), as the kernel
// names it; empty when it can't be read.
std::string executable_path();

// The file that holds the running program, as it is named now: the AppImage it runs
// from, else its executable (still the right name once an update has replaced it).
std::filesystem::path program_file();

// Replaces this process with a new run of program_file() (of the executable it was
// started from when that can't be run) with these arguments, the first being its name.
// Returns only by ending the process with status 1.
[[noreturn]] void exec_program(const std::vector<std::string>& args);

}  // namespace base
