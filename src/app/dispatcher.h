// The page commands of the program: one table whose rows name each command, the thread it
// runs on, its arguments and its handler; the dispatcher finds a call's row, applies the
// argument rules and runs the handler where the row says.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "web/app.h"

namespace lumra::app {

// Where a command runs: inline on the main thread, on the worker pool, or on the blocking
// pool (a command that waits for the user for minutes).
enum class Runs { Main, Workers, Blocking };

struct ArgRule {
  enum class Type { String, Boolean, WholeNumber, Any };
  const char* key;
  Type type;
  bool required;
};

// One argument value after the rules: absent (or null for an optional key) is nothing.
using ArgValue = std::optional<nlohmann::json>;

struct CommandInfo;

// A command's arguments after its rules, read by name.
class Args {
 public:
  Args(const CommandInfo& command, std::vector<ArgValue> values)
      : command_(&command), values_(std::move(values)) {}
  // The value of a key of the command's rules (nothing when absent).
  const ArgValue& operator[](std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;
  std::optional<bool> boolean(std::string_view key) const;
  std::optional<std::int64_t> whole(std::string_view key) const;

 private:
  const CommandInfo* command_;
  std::vector<ArgValue> values_;
};

using CommandHandler = void (*)(wv::App& app, const Args& args, const wv::Responder& responder);

struct CommandInfo {
  std::string_view name;
  Runs runs;
  std::vector<ArgRule> args;
  CommandHandler handler;
};

// Every page command of the program (the table lives beside the handlers).
std::span<const CommandInfo> command_table();

// The command with exactly this name (bytes, case included), or null.
const CommandInfo* find_command(std::string_view name);

// Applies the rules in the command's key order. The error names the key and the command.
std::expected<std::vector<ArgValue>, std::string> take_args(const CommandInfo& command,
                                                            const nlohmann::json& args);

// The handler of every page command that passed the grant check. False: not a command
// of the program.
bool invoke_dispatch(wv::App& app, const wv::CallContext& call, const wv::Responder& responder);

}  // namespace lumra::app
