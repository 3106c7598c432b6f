// Small helpers shared by the desktop facilities: desktop entry values and Exec lines, and
// running a helper program with a time limit. The runtime folder is the web layer's
// (web/runtime_dir.h); the XDG base folders, plain names, folders, private folders and atomic
// writes are base/files.h's.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wv::xdg {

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

// Writes a desktop entry file (mode 0644) in one atomic step, making its folder first where
// it is missing.
std::expected<void, std::string> write_entry(const std::filesystem::path& path,
                                             std::string_view text);

// Runs a program (looked up on PATH) with the argument vector, no shell, and waits for
// it at most `limit`; a program that takes longer is killed. Fails when it can't be
// started, exits with a non-zero status, is killed by a signal or runs out of time;
// the error text names the program and carries the first line of its error output.
std::expected<void, std::string> run_command(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds limit);

}  // namespace wv::xdg
