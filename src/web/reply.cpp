// Page calls and their replies. Every call is answered exactly once, on the main thread,
// while the page that made it is still there: the reply objects live in the window's table
// of pending calls, and a Responder only names its call.
#include <optional>

#include "base/diagnostic.h"
#include "web/app_impl.h"

namespace wv {
namespace {

// Answers a call with a value (JSON text) or an error, then lets go of its references.
// The value is made in the script context that the message came in, as WebKit expects.
void settle(PendingReply pending, const std::optional<std::string>& value,
            const std::string& error) {
  WV_ASSERT_MAIN();
  if (value) {
    JSCValue* result = jsc_value_new_string(pending.context, value->c_str());
    webkit_script_message_reply_return_value(pending.reply, result);
    g_object_unref(result);
  } else {
    webkit_script_message_reply_return_error_message(pending.reply, error.c_str());
  }
  webkit_script_message_reply_unref(pending.reply);
  g_object_unref(pending.context);
}

// Answers call number `call` of the window, unless its page has gone already (main thread).
void answer_now(const std::weak_ptr<Window::Impl>& weak, std::uint64_t call,
                const std::optional<std::string>& value, const std::string& error) {
  auto window = weak.lock();
  if (!window) return;
  auto it = window->pending.find(call);
  if (it == window->pending.end()) return;
  PendingReply pending = it->second;
  window->pending.erase(it);
  settle(pending, value, error);
}

// The same from any thread: an answer given on the main thread goes out at once.
void answer(const std::weak_ptr<Window::Impl>& weak, std::uint64_t call,
            std::optional<std::string> value, std::string error) {
  if (on_main_thread()) {
    answer_now(weak, call, value, error);
    return;
  }
  run_on_main([weak, call, value = std::move(value), error = std::move(error)] {
    answer_now(weak, call, value, error);
  });
}

}  // namespace

Responder::Impl::~Impl() {
  if (!answered.exchange(true)) answer(window, call, std::nullopt, "the call was dropped");
}

void Responder::resolve(const Json& value) const {
  resolve_raw(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Responder::resolve_raw(std::string json_text) const {
  if (impl_->answered.exchange(true)) return;
  answer(impl_->window, impl_->call, std::move(json_text), {});
}

void Responder::reject(std::string message) const {
  if (impl_->answered.exchange(true)) return;
  answer(impl_->window, impl_->call, std::nullopt, std::move(message));
}

void drop_pending_calls(Window::Impl& window, const char* why) {
  WV_ASSERT_MAIN();
  auto calls = std::move(window.pending);
  window.pending.clear();
  for (auto& [call, pending] : calls) settle(pending, std::nullopt, why);
}

void report_stale_calls(const App::Impl& app) {
#ifndef NDEBUG
  WV_ASSERT_MAIN();
  // Longer than a network wait and its retry: only a lost answer waits this long, unless a
  // command waits for the user (a sign-in in the browser).
  constexpr auto kStale = std::chrono::seconds(30);
  auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> g(app.windows_mutex);
  for (const auto& [label, window] : app.windows) {
    int stale = 0;
    for (const auto& [call, pending] : window->pending) stale += now - pending.since > kStale;
    if (stale)
      base::write_stderr_line("wv: " + std::to_string(stale) + " page calls of window " + label +
                              " unanswered for over 30 s");
  }
#else
  (void)app;
#endif
}

namespace {

// The relay's message: "<1 if top frame, else 0><frame URL>\n<JSON of the call>" (a URL holds
// no line break). Anything else reads as an empty call from an inner frame: refused.
PageMessage read_page_message(JSCValue* message) {
  PageMessage out;
  if (!jsc_value_is_string(message)) return out;
  gchar* text = jsc_value_to_string(message);
  std::string_view all(text ? text : "");
  auto line = all.find('\n');
  if (line != std::string_view::npos && (all[0] == '0' || all[0] == '1')) {
    out.top = all[0] == '1';
    out.url.assign(all.substr(1, line - 1));
    out.call.assign(all.substr(line + 1));
  }
  g_free(text);
  return out;
}

}  // namespace

gboolean receive_page_call(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer weak_window) {
  WV_ASSERT_MAIN();
  auto window = weak_target<Window::Impl>(weak_window);
  auto app = window ? window->app.lock() : nullptr;
  if (!window || window->destroyed || !app) {
    webkit_script_message_reply_return_error_message(reply, "window closed");
    return TRUE;
  }
  std::uint64_t call = window->next_call++;
  window->pending.emplace(call,
                          PendingReply{webkit_script_message_reply_ref(reply),
                                       JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                       std::chrono::steady_clock::now()});
  auto impl = std::make_shared<Responder::Impl>();
  impl->window = window;
  impl->call = call;
  Responder responder(std::move(impl));

  handle_page_call(app, window, read_page_message(message), responder);
  return TRUE;
}

}  // namespace wv
