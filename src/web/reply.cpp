// Page calls and their replies. Every call is answered at most once, on the main thread, over
// the link of the page that made it, while that link is open: the calls live in the page's
// table of pending calls, and a Responder only names its call.
#include <cstring>
#include <optional>

#include <gio/gunixfdlist.h>

#include "web/detail/app_impl.h"
#include "web/detail/page_module/protocol.h"
#include "base/diagnostic.h"

namespace wv {
namespace {

// Answers a call with a value (JSON text) or an error, as "v<JSON>" or "e<error>". The page
// reads the answer as UTF-8 text up to its first NUL: anything else is mended first. An answer
// too long for the link becomes an error that says so.
void settle(PageCalls& page, std::uint64_t call, const std::optional<std::string>& value,
            const std::string& error) {
  WV_ASSERT_MAIN();
  std::string_view body = value ? *value : error;
  body = body.substr(0, body.find('\0'));
  std::string mended;
  if (!g_utf8_validate_len(body.data(), body.size(), nullptr)) {
    gchar* valid = g_utf8_make_valid(body.data(), static_cast<gssize>(body.size()));
    mended = valid;
    g_free(valid);
    body = mended;
  }
  if (!page.link->send(page_module::write_answer(call, value ? 'v' : 'e', body)))
    page.link->send(page_module::write_answer(call, 'e', "the answer is too large"));
}

// Answers call number `call` of the page, unless its link has closed (main thread).
void answer_now(const std::weak_ptr<PageCalls>& weak, std::uint64_t call,
                const std::optional<std::string>& value, const std::string& error) {
  auto page = weak.lock();
  if (!page || !page->pending.erase(call)) return;
  settle(*page, call, value, error);
}

// The same from any thread: an answer given on the main thread goes out at once.
void answer(const std::weak_ptr<PageCalls>& weak, std::uint64_t call,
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
  if (!answered.exchange(true)) answer(page, call, std::nullopt, "the call was dropped");
}

void Responder::resolve(const Json& value) const {
  resolve_raw(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

void Responder::resolve_raw(std::string json_text) const {
  if (impl_->answered.exchange(true)) return;
  answer(impl_->page, impl_->call, std::move(json_text), {});
}

void Responder::reject(std::string message) const {
  if (impl_->answered.exchange(true)) return;
  answer(impl_->page, impl_->call, std::nullopt, std::move(message));
}

void drop_pending_calls(Window::Impl& window, const char* why) {
  WV_ASSERT_MAIN();
  for (auto& page : window.pages) {
    auto calls = std::move(page->pending);
    page->pending.clear();
    for (auto& [call, since] : calls) settle(*page, call, std::nullopt, why);
  }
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
    for (const auto& page : window->pages)
      for (const auto& [call, since] : page->pending) stale += now - since > kStale;
    if (stale)
      base::write_stderr_line("wv: " + std::to_string(stale) + " page calls of window " + label +
                              " unanswered for over 30 s");
  }
#else
  (void)app;
#endif
}

namespace {

// A message over a page's link: a call, checked, then handed to its handler with a Responder;
// or word that a new document replaced the page.
void receive_call(const std::weak_ptr<Window::Impl>& weak_window,
                  const std::shared_ptr<PageCalls>& page, std::string_view message) {
  auto window = weak_window.lock();
  auto app = window ? window->app.lock() : nullptr;
  std::uint64_t document = 0;
  if (page_module::read_new_document(message, document)) {
    page->pending.clear();  // the module has answered them; later answers go nowhere
    page->document = document;
    page->listening = false;
    return;
  }
  page_module::CallFields fields;
  if (!page_module::read_call(message, fields) || !window || window->destroyed || !app) return;
  // A number already waiting is not the module's own: nothing to answer.
  if (page->pending.contains(fields.id)) return;
  // A document the module has said is gone calls no more, whatever the message says.
  if (fields.document != page->document) {
    settle(*page, fields.id, std::nullopt, "the page has gone");
    return;
  }
  page->pending.emplace(fields.id, std::chrono::steady_clock::now());
  auto impl = std::make_shared<Responder::Impl>();
  impl->page = page;
  impl->call = fields.id;
  Responder responder(std::move(impl));
  handle_page_call(app, window, *page,
                   PageMessage{std::string(fields.text), std::string(fields.url), fields.top},
                   responder);
}

void forget_page(const std::weak_ptr<Window::Impl>& weak_window, const PageCalls* page) {
  auto window = weak_window.lock();
  if (!window) return;
  std::erase_if(window->pages, [page](const auto& p) { return p.get() == page; });
}

}  // namespace

gboolean receive_page_link(WebKitWebView*, WebKitUserMessage* message, gpointer weak_window) {
  WV_ASSERT_MAIN();
  if (std::strcmp(webkit_user_message_get_name(message), page_module::kLinkMessage) != 0)
    return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  auto window = weak_target<Window::Impl>(weak_window);
  if (!window || window->destroyed || !params ||
      !g_variant_is_of_type(params, G_VARIANT_TYPE(page_module::kLinkFormat)) || !fds ||
      g_unix_fd_list_get_length(fds) != 1)
    return TRUE;
  int fd = g_unix_fd_list_get(fds, 0, nullptr);  // a copy of its own
  if (fd < 0) return TRUE;

  auto page = std::make_shared<PageCalls>();
  g_variant_get(params, "(t)", &page->page_id);
  std::weak_ptr<Window::Impl> weak = window;
  std::weak_ptr<PageCalls> weak_page = page;
  page->link = std::make_unique<page_module::Link>(
      fd,
      [weak, weak_page](std::string_view text) {
        if (auto page = weak_page.lock()) receive_call(weak, page, text);
      },
      [weak, raw = page.get()] { forget_page(weak, raw); });
  window->pages.push_back(std::move(page));
  return TRUE;
}

}  // namespace wv
