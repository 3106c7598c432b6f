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
#include <utility>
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

// How run_program runs a program.
struct RunOptions {
  // Killed when it runs longer; zero: no limit.
  std::chrono::milliseconds limit{0};
  // Its standard output: read into `*output` when given, else the open file `output_fd`
  // (duplicated for it) when there is one, else thrown away.
  std::string* output = nullptr;
  int output_fd = -1;
  // Its standard input: this process's, else nothing (/dev/null).
  bool inherit_input = false;
  // Set in its environment, beside this process's ("NAME", "value").
  std::vector<std::pair<std::string, std::string>> environment;
};

// Why a run failed: the whole text (it names the program), and the first line of the
// program's error output, if any.
struct RunFailure {
  std::string text;
  std::string error_output;
  // The program ran to its end and exited with a status other than 0.
  bool exited = false;
};

// Runs a program (looked up on PATH unless the name is a path) with the argument vector, no
// shell, and waits for it to end. The program gets standard input, output and error and no
// other descriptor of this process. Fails when it can't be started, exits with a non-zero
// status, is killed by a signal or runs out of time.
std::expected<void, RunFailure> run_program(const std::vector<std::string>& argv,
                                            const RunOptions& options);

// run_program with a time limit, standard input inherited and the output thrown away; the
// error text names the program and carries the first line of its error output.
std::expected<void, std::string> run_command(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds limit);

}  // namespace wv::xdg
