// A page's call to the native side, and the check every call passes before any handler.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace wv {

struct CallOrigin {
  bool local = false;  // the calling page is served by the local page origin
  std::string url;     // the calling page's current URL
};

struct CallContext {
  std::string command;  // the command key: "name" or "plugin:module|name"
  nlohmann::json args;  // always an object
  std::string window_label;
  std::string webview_label;
  CallOrigin origin;
};

// The text a page's call is refused with when no grant lets it through: "Command " + command +
// " not allowed by ACL".
std::string refusal_text(std::string_view command);

// Decides whether a call may reach its handler.
class CallGuard {
 public:
  virtual ~CallGuard() = default;
  // Nothing when the call is allowed; otherwise the refusal text the page receives.
  virtual std::optional<std::string> refuse(const CallContext& call) const = 0;
};

// A page's call as the page module of its web process sends it.
struct PageMessage {
  std::string call;  // JSON text of {"cmd", "args"}, as the page wrote it
  std::string url;   // the calling frame's URL, as the module read it from the frame
  bool top = false;  // whether the calling frame is the page itself
};

// Reads a page's call from the window with this label and checks it with the guard: the
// call ready for its handler, or the text that the page is refused with.
std::expected<CallContext, std::string> read_page_call(const PageMessage& message,
                                                       const std::string& window_label,
                                                       const CallGuard* guard);

}  // namespace wv
