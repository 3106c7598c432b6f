// Page calls and their replies. Every call is answered exactly once, on the main thread,
// while the page that made it is still there: the call messages live in the window's table
// of pending calls, and a Responder only names its call.
#include <cstring>
#include <optional>

#include "base/diagnostic.h"
#include "web/app_impl.h"
#include "web/page_module/protocol.h"

namespace wv {
namespace {

// Answers a call with a value (JSON text) or an error, as "v<JSON>" or "e<error>", then lets
// go of its message. A message carries text only as UTF-8: anything else is mended first.
void settle(PendingReply pending, const std::optional<std::string>& value,
            const std::string& error) {
  WV_ASSERT_MAIN();
  const std::string& body = value ? *value : error;
  std::size_t length = body.find('\0');
  if (length == std::string::npos) length = body.size();
  gchar* text;
  if (g_utf8_validate_len(body.data(), length, nullptr)) {
    text = static_cast<gchar*>(g_malloc(length + 2));
    text[0] = value ? 'v' : 'e';
    std::memcpy(text + 1, body.data(), length);
    text[length + 1] = '\0';
  } else {
    gchar* valid = g_utf8_make_valid(body.data(), static_cast<gssize>(length));
    text = g_strconcat(value ? "v" : "e", valid, nullptr);
    g_free(valid);
  }
  GVariant* string = g_variant_new_take_string(text);
  GVariant* answer = g_variant_new_tuple(&string, 1);
  webkit_user_message_send_reply(pending.message,
                                 webkit_user_message_new(page_module::kAnswerMessage, answer));
  g_object_unref(pending.message);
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

// The module's message: whether the frame is the top one, its URL and the call's text.
// Anything else reads as an empty call from an inner frame: refused.
PageMessage read_page_message(WebKitUserMessage* message) {
  PageMessage out;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (!params || !g_variant_is_of_type(params, G_VARIANT_TYPE(page_module::kCallFormat)))
    return out;
  gboolean top = FALSE;
  const char* url = nullptr;
  const char* call = nullptr;
  g_variant_get(params, "(b&s&s)", &top, &url, &call);
  out.top = top;
  out.url = url;
  out.call = call;
  return out;
}

}  // namespace

gboolean receive_page_call(WebKitWebView*, WebKitUserMessage* message, gpointer weak_window) {
  WV_ASSERT_MAIN();
  if (std::strcmp(webkit_user_message_get_name(message), page_module::kCallMessage) != 0)
    return FALSE;
  PendingReply pending{WEBKIT_USER_MESSAGE(g_object_ref(message)),
                       std::chrono::steady_clock::now()};
  auto window = weak_target<Window::Impl>(weak_window);
  auto app = window ? window->app.lock() : nullptr;
  if (!window || window->destroyed || !app) {
    settle(pending, std::nullopt, "window closed");
    return TRUE;
  }
  std::uint64_t call = window->next_call++;
  window->pending.emplace(call, pending);
  auto impl = std::make_shared<Responder::Impl>();
  impl->window = window;
  impl->call = call;
  Responder responder(std::move(impl));

  handle_page_call(app, window, read_page_message(message), responder);
  return TRUE;
}

}  // namespace wv
