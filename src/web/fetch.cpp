// Fetching a file through the web engine's network process. The download lives on the main
// thread; the caller's thread waits for its end. Every way a download can end (finished,
// failed, cancelled by a limit) comes through WebKit's "finished" signal, which settles the
// fetch once.
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "web/app_impl.h"

namespace wv {
namespace {

struct Fetch {
  // Set before the download starts.
  std::string url;
  FetchLimits limits;
  std::string destination;

  // Main thread only.
  WebKitDownload* download = nullptr;
  guint timeout_source = 0;
  guint stall_source = 0;
  std::uint64_t received = 0;
  std::optional<FetchFailure> failure;  // the first reason the download ended early

  // The waiting thread's side.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::expected<void, FetchFailure> result;
};

void stop_timer(guint& source) {
  if (source) g_source_remove(source);
  source = 0;
}

// Ends the download early for this reason (the first one counts).
void abandon(Fetch& fetch, FetchFailure failure) {
  if (!fetch.failure) fetch.failure = std::move(failure);
  if (fetch.download) webkit_download_cancel(fetch.download);
}

gboolean on_timeout(gpointer data) {
  auto& fetch = *static_cast<Fetch*>(data);
  fetch.timeout_source = 0;
  abandon(fetch, {"the transfer timed out"});
  return G_SOURCE_REMOVE;
}

gboolean on_stall(gpointer data) {
  auto& fetch = *static_cast<Fetch*>(data);
  fetch.stall_source = 0;
  abandon(fetch, {"the transfer stalled"});
  return G_SOURCE_REMOVE;
}

void arm_stall_timer(Fetch& fetch) {
  stop_timer(fetch.stall_source);
  if (fetch.limits.stall_timeout.count() > 0)
    fetch.stall_source =
        g_timeout_add(static_cast<guint>(fetch.limits.stall_timeout.count()), on_stall, &fetch);
}

bool is_https_uri(const char* uri) {
  const char* scheme = uri ? g_uri_peek_scheme(uri) : nullptr;  // interned, lower case
  return scheme && std::string_view(scheme) == "https";
}

// The response is in: its status and where it came from decide whether the body is taken.
gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer data) {
  auto& fetch = *static_cast<Fetch*>(data);
  WebKitURIResponse* response = webkit_download_get_response(download);
  guint status = response ? webkit_uri_response_get_status_code(response) : 0;
  if (!response || !is_https_uri(webkit_uri_response_get_uri(response))) {
    abandon(fetch, {"the answer did not come over https"});
  } else if (status != 200) {
    abandon(fetch, {"the server answered with status " + std::to_string(status)});
  } else {
    webkit_download_set_destination(download, fetch.destination.c_str());
  }
  return TRUE;
}

void on_received_data(WebKitDownload*, guint64 length, gpointer data) {
  auto& fetch = *static_cast<Fetch*>(data);
  fetch.received += length;
  if (fetch.limits.max_bytes > 0 && fetch.received > fetch.limits.max_bytes) {
    abandon(fetch,
            {"the body is larger than " + std::to_string(fetch.limits.max_bytes) + " bytes", true});
    return;
  }
  arm_stall_timer(fetch);
}

void on_failed(WebKitDownload*, GError* error, gpointer data) {
  auto& fetch = *static_cast<Fetch*>(data);
  if (!fetch.failure) fetch.failure = FetchFailure{error ? error->message : "the download failed"};
}

void on_finished(WebKitDownload* download, gpointer data) {
  auto* fetch = static_cast<Fetch*>(data);
  g_signal_handlers_disconnect_by_data(download, fetch);
  stop_timer(fetch->timeout_source);
  stop_timer(fetch->stall_source);
  g_object_unref(download);
  fetch->download = nullptr;
  std::expected<void, FetchFailure> result;
  if (fetch->failure) {
    std::error_code ignored;
    std::filesystem::remove(fetch->destination, ignored);
    result = std::unexpected(std::move(*fetch->failure));
  }
  std::lock_guard<std::mutex> g(fetch->mutex);
  fetch->result = std::move(result);
  fetch->done = true;
  fetch->ended.notify_one();
}

void start(App::Impl& app, Fetch& fetch) {
  WV_ASSERT_MAIN();
  if (!app.web_context) {
    fetch.failure = FetchFailure{"the application is not running"};
  } else if (!is_https_uri(fetch.url.c_str())) {
    fetch.failure = FetchFailure{"not an https URL: " + fetch.url};
  }
  if (fetch.failure) {
    std::lock_guard<std::mutex> g(fetch.mutex);
    fetch.result = std::unexpected(std::move(*fetch.failure));
    fetch.done = true;
    fetch.ended.notify_one();
    return;
  }
  // A network process that started after another ended has not been told what the
  // application trusts; it hears it before the download.
  renew_extra_trust(app);
  fetch.download = webkit_web_context_download_uri(app.web_context, fetch.url.c_str());
  g_signal_connect(fetch.download, "decide-destination", G_CALLBACK(on_decide_destination), &fetch);
  g_signal_connect(fetch.download, "received-data", G_CALLBACK(on_received_data), &fetch);
  g_signal_connect(fetch.download, "failed", G_CALLBACK(on_failed), &fetch);
  g_signal_connect(fetch.download, "finished", G_CALLBACK(on_finished), &fetch);
  if (fetch.limits.timeout.count() > 0)
    fetch.timeout_source =
        g_timeout_add(static_cast<guint>(fetch.limits.timeout.count()), on_timeout, &fetch);
  arm_stall_timer(fetch);
}

}  // namespace

std::expected<void, FetchFailure> App::fetch_to_file(
    const std::string& url, const FetchLimits& limits,
    const std::filesystem::path& destination) const {
  if (on_main_thread())
    return std::unexpected(FetchFailure{"a fetch can't wait on the main thread"});
  // Shared with the main loop's callbacks: a process that ends while this thread waits
  // never frees it, and nothing frees it under them.
  auto fetch = std::make_shared<Fetch>();
  fetch->url = url;
  fetch->limits = limits;
  fetch->destination = destination.string();
  auto impl = impl_;
  run_on_main([impl, fetch] { start(*impl, *fetch); });
  std::unique_lock<std::mutex> g(fetch->mutex);
  fetch->ended.wait(g, [&] { return fetch->done; });
  return std::move(fetch->result);
}

}  // namespace wv
