/*
 * Routes page calls to the command table. invoke_dispatch looks up the name, and take_args turns
 * the call's JSON into one ArgValue per rule, at the rule's index. The handler then runs inline on
 * the main thread, or on the worker or blocking pool with copies of the handle, the arguments and
 * the responder. Args lookups map a key back to its rule's index.
 */
#include "app/dispatcher.h"

#include <limits>

namespace lumra::app {
namespace {

using T = ArgRule::Type;

bool has_type(const nlohmann::json& v, T type) {
  switch (type) {
    case T::String:
      return v.is_string();
    case T::Boolean:
      return v.is_boolean();
    case T::WholeNumber:
      // Whole numbers that fit a signed 64-bit integer; a fraction or an exponent in the
      // text makes the value a float, and a float is not a whole number here.
      if (v.is_number_integer() && !v.is_number_unsigned()) return true;
      // Unsigned values are accepted up to INT64_MAX: 9223372036854775807 passes and
      // 9223372036854775808 fails.
      if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return false;
    case T::Any:
      return true;
  }
  return false;
}

// Gives the wording for the type-mismatch error.
const char* type_name(T type) {
  switch (type) {
    case T::String:
      return "a string";
    case T::Boolean:
      return "a boolean";
    case T::WholeNumber:
      return "a whole number (i64)";
    case T::Any:
      return "a value";
  }
  return "a value";
}

}  // namespace

const CommandInfo* find_command(std::string_view name) {
  // Most calls that reach this point are plugin calls or names of no command: a name whose
  // length no command has is turned away before any comparison.
  static const std::vector<bool> lengths = [] {
    std::vector<bool> out;
    for (const auto& c : command_table()) {
      // The vector grows to cover the longest name; for example, "sign_in" marks index 7.
      if (out.size() <= c.name.size()) out.resize(c.name.size() + 1);
      out[c.name.size()] = true;
    }
    return out;
  }();
  // A name such as "print" is turned away here, because no command is 5 characters long.
  if (name.size() >= lengths.size() || !lengths[name.size()]) return nullptr;
  for (const auto& c : command_table())
    if (c.name == name) return &c;
  return nullptr;
}

std::expected<std::vector<ArgValue>, std::string> take_args(const CommandInfo& command,
                                                            const nlohmann::json& args) {
  std::vector<ArgValue> out;
  for (const auto& rule : command.args) {
    // Args that are not an object make every key absent.
    auto it = args.is_object() ? args.find(rule.key) : args.end();
    bool absent = !args.is_object() || it == args.end();
    // Null counts as absent unless the rule accepts any type, so a required Any key may be null.
    if (absent || (it->is_null() && rule.type != T::Any)) {
      if (rule.required) {
        return std::unexpected("invalid args `" + std::string(rule.key) + "` for command `" +
                               std::string(command.name) + "`: command " +
                               std::string(command.name) + " missing required key " + rule.key);
      }
      // An empty slot keeps values aligned with their rules by index.
      out.emplace_back(std::nullopt);
      continue;
    }
    // A null for an Any rule is stored as empty, so a stored value is never null.
    if (rule.type == T::Any && it->is_null()) {
      out.emplace_back(std::nullopt);
      continue;
    }
    if (!has_type(*it, rule.type)) {
      return std::unexpected("invalid args `" + std::string(rule.key) + "` for command `" +
                             std::string(command.name) + "`: expected " + type_name(rule.type));
    }
    // The value is copied out of the call's JSON.
    out.emplace_back(*it);
  }
  return out;
}

// Searches the rules linearly, and an unknown key yields the static empty value.
const ArgValue& Args::operator[](std::string_view key) const {
  static const ArgValue kAbsent;
  for (std::size_t i = 0; i < command_->args.size() && i < values_.size(); ++i)
    if (key == command_->args[i].key) return values_[i];
  return kAbsent;
}

std::optional<std::string> Args::string(std::string_view key) const {
  const auto& v = (*this)[key];
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

std::optional<bool> Args::boolean(std::string_view key) const {
  const auto& v = (*this)[key];
  if (v && v->is_boolean()) return v->get<bool>();
  return std::nullopt;
}

std::optional<std::int64_t> Args::whole(std::string_view key) const {
  const auto& v = (*this)[key];
  // Unsigned values above INT64_MAX never get here because take_args refuses them, so the
  // conversion fits.
  if (v && v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

bool invoke_dispatch(wv::App& app, const wv::CallContext& call, const wv::Responder& responder) {
  const CommandInfo* command = find_command(call.command);
  // False tells the caller that this is no dispatcher command.
  if (!command) return false;
  auto values = take_args(*command, call.args);
  if (!values) {
    // A rejected argument check still counts as handled.
    responder.reject(values.error());
    return true;
  }
  Args args(*command, std::move(*values));
  switch (command->runs) {
    case Runs::Main:
      command->handler(app, args, responder);
      break;
    case Runs::Workers:
      // The command pointer refers to the static table, and the args are moved into the task,
      // which is mutable because handlers take a non-const App.
      app.spawn([handle = app, command, args = std::move(args), responder]() mutable {
        command->handler(handle, args, responder);
      });
      break;
    case Runs::Blocking:
      app.spawn_blocking([handle = app, command, args = std::move(args), responder]() mutable {
        command->handler(handle, args, responder);
      });
      break;
  }
  return true;
}

}  // namespace lumra::app
