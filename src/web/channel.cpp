// The command channel: every page call is checked before any handler runs.
#include "web/detail/app_impl.h"
#include "base/json_depth.h"

namespace wv {

std::string refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

std::expected<CallContext, std::string> read_page_call(const PageMessage& message,
                                                       const std::string& window_label,
                                                       const CallGuard* guard) {
  // Deeper arguments than any page needs are refused while they are read: copying or
  // printing them would recurse that deep.
  auto parsed = base::parse_json_limited(message.call);
  if (!parsed || !parsed->is_object() || !parsed->contains("cmd") ||
      !(*parsed)["cmd"].is_string()) {
    return std::unexpected(std::string("malformed call"));
  }
  CallContext call;
  call.command = (*parsed)["cmd"].get<std::string>();
  call.args = parsed->contains("args") ? std::move((*parsed)["args"]) : Json::object();
  if (call.args.is_null()) call.args = Json::object();
  call.window_label = window_label;
  call.webview_label = window_label;
  call.origin.url = message.url;
  static const std::string origin = App::local_origin();
  std::string_view url = call.origin.url;
  call.origin.local =
      url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/');

  // A frame inside the page never borrows the rights of the page itself.
  if (!message.top || !guard) return std::unexpected(refusal_text(call.command));
  if (auto refused = guard->refuse(call)) return std::unexpected(std::move(*refused));
  if (!call.args.is_object()) {
    return std::unexpected("invalid args for command " + call.command + ": expected an object");
  }
  return call;
}

void handle_page_call(const std::shared_ptr<App::Impl>& app,
                      const std::shared_ptr<Window::Impl>& win, PageCalls& page,
                      const PageMessage& message, const Responder& responder) {
  auto read = read_page_call(message, win->label, app->spec.guard.get());
  if (!read) {
    responder.reject(read.error());
    return;
  }
  const CallContext& call = *read;
  // The guard let this document listen: from now on the window's events reach it.
  if (call.command == "plugin:event|listen") page.listening = true;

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
