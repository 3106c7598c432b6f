// Small helpers shared by the desktop facilities: the runtime directory, desktop entry
// values and Exec lines, folders and running a helper program with a time limit. The XDG
// base folders, private folders and atomic writes are base/files.h's.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wv::xdg {

// $XDG_RUNTIME_DIR when it is an absolute path to an existing directory, else GLib's
// fallback (the user's cache directory).
std::filesystem::path runtime_dir();

// True when the text can be used as one path component (a file or directory name):
// not empty, not "." or "..", no "/" and no NUL.
bool is_plain_name(std::string_view name);

// A string value of a desktop entry key: backslash, newline, tab and carriage return
// written as escape sequences, and a leading space as "\s".
std::string escape_value(std::string_view value);

// One argument of an Exec key: quoted in double quotes when it holds a reserved
// character (or is empty), with '"', '`', '$' and '\' escaped inside the quotes; a
// literal '%' doubled. The result is the Exec text before escape_value is applied.
std::string quote_exec_arg(std::string_view arg);

// The complete Exec value for a desktop entry file: the quoted arguments joined with
// spaces, followed by the field codes given verbatim (e.g. "%u"), value-escaped.
// Fails when an argument is not valid UTF-8.
std::expected<std::string, std::string> exec_value(const std::vector<std::string>& argv,
                                                   std::string_view field_codes = {});

// Creates the directory (and its parents) with mode 0700 for new directories.
std::expected<void, std::string> make_dirs(const std::filesystem::path& dir);

// Runs a program (looked up on PATH) with the argument vector, no shell, and waits for
// it at most `limit`; a program that takes longer is killed. Fails when it can't be
// started, exits with a non-zero status, is killed by a signal or runs out of time;
// the error text names the program and carries the first line of its error output.
std::expected<void, std::string> run_command(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds limit);

}  // namespace wv::xdg
