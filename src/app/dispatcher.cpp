#include "app/dispatcher.h"

#include <array>
#include <limits>

#include "app/commands.h"

namespace lumra::app {
namespace {

using T = ArgRule::Type;

const std::vector<CommandInfo>& commands() {
  static const std::vector<CommandInfo> table = {
      {"app_version", Runs::Sync, {}},
      {"session_status", Runs::Sync, {}},
      {"show_offline", Runs::Sync, {}},
      {"widget_open", Runs::Sync, {{"url", T::String, true}}},
      {"widget_mini", Runs::Sync, {{"show", T::Boolean, false}}},
      {"widget_quick_add", Runs::Sync, {}},
      {"widget_tray_title", Runs::Sync, {{"title", T::String, false}}},
      {"open_app", Runs::Async, {}},
      {"sign_in", Runs::Async, {{"provider", T::String, true}}},
      {"sign_out", Runs::Async, {}},
      {"cloud_snapshot", Runs::Async, {}},
      {"cloud_apply_local",
       Runs::Async,
       {{"tasks", T::Any, false}, {"meetings", T::Any, false}, {"settings", T::Any, false}}},
      {"cloud_today", Runs::Async, {}},
      {"cloud_toggle_task", Runs::Async, {{"id", T::String, true}}},
      {"focus_set",
       Runs::Async,
       {{"running", T::Boolean, true},
        {"left", T::WholeNumber, true},
        {"total", T::WholeNumber, true},
        {"task", T::String, false}}},
  };
  return table;
}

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
      if (v.is_number_unsigned())
        return v.get<std::uint64_t>() <=
               static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
      return false;
    case T::Any:
      return true;
  }
  return false;
}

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
  // Names have one of a few lengths: compare the length first.
  static constexpr std::array<std::size_t, 8> kLengths = {7, 8, 9, 11, 12, 14, 16, 17};
  bool possible = false;
  for (auto n : kLengths) possible = possible || n == name.size();
  if (!possible) return nullptr;
  for (const auto& c : commands())
    if (c.name.size() == name.size() && c.name == name) return &c;
  return nullptr;
}

std::expected<std::vector<ArgValue>, std::string> take_args(const CommandInfo& command,
                                                            const nlohmann::json& args) {
  std::vector<ArgValue> out;
  for (const auto& rule : command.args) {
    auto it = args.is_object() ? args.find(rule.key) : args.end();
    bool absent = !args.is_object() || it == args.end();
    if (absent || (it->is_null() && rule.type != T::Any)) {
      if (rule.required) {
        return std::unexpected("invalid args `" + std::string(rule.key) + "` for command `" +
                               std::string(command.name) + "`: command " +
                               std::string(command.name) + " missing required key " + rule.key);
      }
      out.emplace_back(std::nullopt);
      continue;
    }
    if (rule.type == T::Any && it->is_null()) {
      out.emplace_back(std::nullopt);
      continue;
    }
    if (!has_type(*it, rule.type)) {
      return std::unexpected("invalid args `" + std::string(rule.key) + "` for command `" +
                             std::string(command.name) + "`: expected " + type_name(rule.type));
    }
    out.emplace_back(*it);
  }
  return out;
}

bool invoke_dispatch(wv::App& app, const wv::CallContext& call, const wv::Responder& responder) {
  const CommandInfo* command = find_command(call.command);
  if (!command) return false;
  auto args = take_args(*command, call.args);
  if (!args) {
    responder.reject(args.error());
    return true;
  }
  if (command->runs == Runs::Sync) {
    run_sync_command(app, command->name, *args, responder);
  } else {
    std::string name(command->name);
    wv::App handle = app;
    if (name == "sign_in") {
      // The sign-in waits for its code for minutes: it goes to the blocking pool.
      app.spawn_blocking([handle, name, values = *args, responder]() mutable {
        run_async_command(handle, name, values, responder);
      });
    } else {
      app.spawn([handle, name, values = *args, responder]() mutable {
        run_async_command(handle, name, values, responder);
      });
    }
  }
  return true;
}

}  // namespace lumra::app
