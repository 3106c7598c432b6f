// The page commands of the program: their names, how they run, and their arguments.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/app.h"

namespace lumra::app {

enum class Runs { Sync, Async };

struct ArgRule {
  enum class Type { String, Boolean, WholeNumber, Any };
  const char* key;
  Type type;
  bool required;
};

struct CommandInfo {
  std::string_view name;
  Runs runs;
  std::vector<ArgRule> args;
};

// The command with exactly this name (bytes, case included), or null.
const CommandInfo* find_command(std::string_view name);

// One argument value after the rules: absent (or null for an optional key) is nothing.
using ArgValue = std::optional<nlohmann::json>;

// Applies the rules in the command's key order. The error names the key and the command.
std::expected<std::vector<ArgValue>, std::string> take_args(const CommandInfo& command,
                                                            const nlohmann::json& args);

// The handler of every page command that passed the grant check. False: not a command
// of the program.
bool invoke_dispatch(wv::App& app, const wv::CallContext& call, const wv::Responder& responder);

}  // namespace lumra::app
