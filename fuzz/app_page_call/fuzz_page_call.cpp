// Page messages through the command channel's reading and permission check, with the
// program's real grant table, then the dispatcher's argument rules. The first input byte
// chooses the calling window; the rest is the call's text, whose "url" and "top" stand for
// what the relay adds.
// Whatever the text: a program command only passes for a window and origin that its grant
// covers, a call from a sub-frame never passes, and the arguments handed to a command
// keep to its rules.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "context/app_context.h"
#include "web/call.h"

namespace {

using nlohmann::json;

const lumra::context::PermissionAuthority& authority() {
  static auto built = lumra::context::PermissionAuthority::build(
      lumra::context::embedded_manifests(), lumra::context::embedded_resolution(), true);
  if (!built) __builtin_trap();
  return *built;
}

const std::set<std::string_view> kMainLocal = {"app_version", "cloud_apply_local", "cloud_snapshot",
                                               "cloud_today", "cloud_toggle_task", "focus_set",
                                               "open_app",    "session_status",    "show_offline",
                                               "sign_in",     "sign_out"};
const std::set<std::string_view> kMainRemote = {"app_version",    "cloud_apply_local",
                                                "cloud_snapshot", "session_status",
                                                "show_offline",   "sign_out"};
const std::set<std::string_view> kWidgets = {
    "cloud_today", "cloud_toggle_task", "focus_set",        "widget_mini",
    "widget_open", "widget_quick_add",  "widget_tray_title"};

const std::string kLabels[] = {"main", "glance", "mini", "other", ""};

// A JSON integer that fits a signed 64-bit number, read from its text.
bool whole_number_text(const json& value) {
  if (!value.is_number()) return false;
  std::string text = value.dump();
  std::int64_t parsed = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  return ec == std::errc() && end == text.data() + text.size();
}

bool fits(const json& value, lumra::app::ArgRule::Type type) {
  using T = lumra::app::ArgRule::Type;
  switch (type) {
    case T::String:
      return value.is_string();
    case T::Boolean:
      return value.is_boolean();
    case T::WholeNumber:
      return value.is_number_integer() && whole_number_text(value);
    case T::Any:
      return true;
  }
  return false;
}

void check_args(const lumra::app::CommandInfo& command, const json& args) {
  auto taken = lumra::app::take_args(command, args);
  bool acceptable = true;
  for (const auto& rule : command.args) {
    auto it = args.find(rule.key);
    bool missing = it == args.end() || it->is_null();
    if (missing ? rule.required : !fits(*it, rule.type)) acceptable = false;
  }
  if (taken.has_value() != acceptable) __builtin_trap();
  if (!taken) {
    if (!taken.error().starts_with("invalid args `")) __builtin_trap();
    return;
  }
  if (taken->size() != command.args.size()) __builtin_trap();
  for (std::size_t i = 0; i < command.args.size(); ++i) {
    auto it = args.find(command.args[i].key);
    bool missing = it == args.end() || it->is_null();
    if (missing ? (*taken)[i].has_value() : (*taken)[i] != *it) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string& label = kLabels[data[0] % std::size(kLabels)];
  std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The relay's own observations (the frame's URL, whether it is the top one) come from the
  // same text when it is a JSON object, so that one input drives all three.
  auto whole = json::parse(message, nullptr, false);
  wv::PageMessage page{std::string(message), "", false};
  if (whole.is_object()) {
    if (auto url = whole.find("url"); url != whole.end() && url->is_string()) page.url = *url;
    page.top = whole.value("top", json()) == json(true);
  }
  auto call = wv::read_page_call(page, label, &authority());
  if (!call) {
    const std::string& why = call.error();
    if (why != "malformed call" && !why.starts_with("Command ") &&
        !why.starts_with("invalid args for command "))
      __builtin_trap();
    return 0;
  }
  // Only a whole, top-frame call with an object of arguments passes.
  if (!whole.is_object() || !page.top) __builtin_trap();
  if (!call->args.is_object() || call->window_label != label) __builtin_trap();
  if (call->command.starts_with("plugin:")) return 0;

  const auto* granted = call->origin.local ? (label == "main"                        ? &kMainLocal
                                              : label == "glance" || label == "mini" ? &kWidgets
                                                                                     : nullptr)
                                           : (label == "main" ? &kMainRemote : nullptr);
  if (!granted || !granted->contains(call->command)) __builtin_trap();
  if (call->origin.local && !call->origin.url.starts_with("app://localhost")) __builtin_trap();

  const auto* command = lumra::app::find_command(call->command);
  if (!command) __builtin_trap();
  check_args(*command, call->args);
  return 0;
}
