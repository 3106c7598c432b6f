// Small helpers shared by the desktop facilities: XDG base directories, desktop entry
// values and Exec lines, private directories, atomic file writes and running a helper
// program with a time limit.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wv::xdg {

// $XDG_CONFIG_HOME when it is an absolute path, else $HOME/.config. Read at every call.
std::expected<std::filesystem::path, std::string> config_home();
// $XDG_DATA_HOME when it is an absolute path, else $HOME/.local/share.
std::expected<std::filesystem::path, std::string> data_home();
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

// Creates the directory (and its parents, new ones with mode 0700) and sets the mode of
// the directory itself to 0700, also when it existed with a wider one. A symbolic link to
// a directory is followed.
std::expected<void, std::string> make_own_dirs(const std::filesystem::path& dir);

// Creates a directory that only the current user may use: made 0700 when new; when it
// exists it must be a real directory (not a symbolic link) owned by this user, and its
// mode is set to 0700.
std::expected<void, std::string> make_private_dir(const std::filesystem::path& dir);

// Writes a file through a temporary file in the same directory and a rename.
std::expected<void, std::string> write_file_atomic(const std::filesystem::path& file,
                                                   std::string_view contents, unsigned mode);

// Runs a program (looked up on PATH) with the argument vector, no shell, and waits for
// it at most `limit`; a program that takes longer is killed. Fails when it can't be
// started, exits with a non-zero status, is killed by a signal or runs out of time;
// the error text names the program and carries the first line of its error output.
std::expected<void, std::string> run_command(const std::vector<std::string>& argv,
                                             std::chrono::milliseconds limit);

}  // namespace wv::xdg
