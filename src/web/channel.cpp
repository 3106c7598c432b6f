// The command channel: every page call is checked before any handler runs.
#include "web/app_impl.h"

namespace wv {
namespace {

// Deeper arguments than any page needs; copying or printing them would recurse that deep.
constexpr std::size_t kMaxDepth = 128;

bool within_depth(const Json& root) {
  std::vector<std::pair<const Json*, std::size_t>> todo{{&root, 1}};
  while (!todo.empty()) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    if (!node->is_structured()) continue;
    if (depth > kMaxDepth) return false;
    for (const auto& child : *node) todo.emplace_back(&child, depth + 1);
  }
  return true;
}

}  // namespace

std::expected<CallContext, std::string> read_page_call(std::string_view message,
                                                       const std::string& window_label,
                                                       const CallGuard* guard) {
  Json parsed = Json::parse(message, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("cmd") ||
      !parsed["cmd"].is_string() || !within_depth(parsed)) {
    return std::unexpected(std::string("malformed call"));
  }
  CallContext call;
  call.command = parsed["cmd"].get<std::string>();
  call.args = parsed.contains("args") ? parsed["args"] : Json::object();
  if (call.args.is_null()) call.args = Json::object();
  call.window_label = window_label;
  call.webview_label = window_label;
  call.origin.url =
      parsed.contains("url") && parsed["url"].is_string() ? parsed["url"].get<std::string>() : "";
  std::string local_prefix = App::local_origin() + "/";
  call.origin.local =
      call.origin.url.starts_with(local_prefix) || call.origin.url == App::local_origin();
  bool top = parsed.contains("top") && parsed["top"].is_boolean() && parsed["top"].get<bool>();

  std::string refusal = "Command " + call.command + " not allowed by ACL";
  // A frame inside the page never borrows the rights of the page itself.
  if (!top) return std::unexpected(refusal);
  if (!guard) return std::unexpected(refusal);
  if (auto refused = guard->refuse(call)) return std::unexpected(*refused);
  if (!call.args.is_object()) {
    return std::unexpected("invalid args for command " + call.command + ": expected an object");
  }
  return call;
}

void handle_page_call(const std::shared_ptr<App::Impl>& app,
                      const std::shared_ptr<Window::Impl>& win, const std::string& message,
                      const Responder& responder) {
  auto read = read_page_call(message, win->label, app->spec.guard.get());
  if (!read) {
    responder.reject(read.error());
    return;
  }
  const CallContext& call = *read;

  App handle(app);
  bool handled = false;
  if (call.command.starts_with("plugin:")) {
    auto bar = call.command.find('|');
    if (bar != std::string::npos) {
      std::string name = call.command.substr(7, bar - 7);
      if (Plugin* plugin = find_plugin(*app, name)) {
        CallContext inner = call;
        inner.command = call.command.substr(bar + 1);
        handled = plugin->handle(handle, inner, responder);
      }
    }
  } else if (app->spec.commands) {
    handled = app->spec.commands(handle, call, responder);
  }
  if (!handled) responder.reject("Command " + call.command + " not found");
}

}  // namespace wv
