// Start at login through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/<name>.desktop (else $HOME/.config/autostart).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace wv {

struct AutostartOptions {
  // The entry's file name without ".desktop" and its Name key.
  std::string name;
  // The program the entry starts (an absolute path) and its arguments.
  std::string program;
  std::vector<std::string> args;
};

// The directories are resolved at every call, so changes of HOME or XDG_CONFIG_HOME
// are followed. Any thread.
class Autostart {
 public:
  explicit Autostart(AutostartOptions options) : options_(std::move(options)) {}

  // The entry file; fails when the name can't be a file name or no home is known.
  std::expected<std::filesystem::path, std::string> entry_path() const;
  // True when the entry exists and is not marked Hidden. An entry that can't be read or
  // parsed is an error.
  std::expected<bool, std::string> is_enabled() const;
  // Writes (or rewrites) the entry.
  std::expected<void, std::string> enable() const;
  // Removes the entry; an absent entry is not an error.
  std::expected<void, std::string> disable() const;

  // The text of the entry file.
  std::expected<std::string, std::string> entry_text() const;

 private:
  AutostartOptions options_;
};

}  // namespace wv
