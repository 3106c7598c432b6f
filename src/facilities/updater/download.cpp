#include "facilities/updater/download.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/curl_library.h"
#include "base/text.h"

namespace wv::update {
namespace {

constexpr std::uint64_t kManifestLimit = 1 << 20;  // bytes of body
// Far larger than the program file; a download past it is no package of ours.
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;
constexpr long kMaxRedirects = 5;

// Where a body goes: at most `limit` bytes, each piece handed to `take` (false: stop, the
// reason in `error`).
struct Body {
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  std::string error;
  std::function<bool(std::string_view, std::string&)> take;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t length = size * count;
  if (body.received + length > body.limit) {
    body.too_large = true;
    return 0;
  }
  body.received += length;
  return body.take(std::string_view(data, length), body.error) ? length : 0;
}

// One request to the update server, its body into `body`: https only, redirects followed to
// https only, the system's certificates and the application's extra one; nothing shared with
// other requests. `what` names the thing fetched in error texts.
std::expected<void, std::string> fetch(const std::string& url, const UpdaterOptions& options,
                                       std::chrono::milliseconds timeout,
                                       std::chrono::milliseconds stall_timeout,
                                       const std::string& what, Body& body) {
  if (!is_https(url)) return std::unexpected(what + ": not an https URL: " + url);
  const base::curl::Library* lib = base::curl::library();
  if (!lib) return std::unexpected(what + ": " + base::curl::load_error());
  const base::curl::Library& c = *lib;
  CURL* h = c.easy_init();
  if (!h) return std::unexpected(what + ": could not start an HTTP request");
  char error[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (timeout.count() > 0) c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (stall_timeout.count() > 0) {
    // Less than a byte a second over the whole stall time: nothing is coming.
    c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                  static_cast<long>(std::max<std::int64_t>(1, stall_timeout.count() / 1000)));
  }
  // Trusted beside the system's certificates.
  if (!options.extra_ca_file.empty())
    c.easy_setopt(h, CURLOPT_CAINFO, options.extra_ca_file.c_str());
  c.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body.limit));
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = c.easy_perform(h);
  long status = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::string reason = error[0] ? error : c.easy_strerror(rc);
  c.easy_cleanup(h);
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(what + " is too large");
  if (!body.error.empty()) return std::unexpected(std::move(body.error));
  if (rc != CURLE_OK) return std::unexpected(what + ": " + reason);
  if (status != 200)
    return std::unexpected(what + ": the server answered with status " + std::to_string(status));
  return {};
}

}  // namespace

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

std::expected<std::string, std::string> fetch_manifest(const std::string& url,
                                                       const UpdaterOptions& options) {
  std::string text;
  Body body;
  body.limit = kManifestLimit;
  body.take = [&text](std::string_view piece, std::string&) {
    text.append(piece);
    return true;
  };
  auto got = fetch(url, options, options.manifest_timeout, {}, "the update manifest", body);
  if (!got) return std::unexpected(std::move(got.error()));
  return text;
}

std::expected<void, std::string> download_package(const std::string& url, int fd,
                                                  const UpdaterOptions& options) {
  Body body;
  body.limit = kMaxPackageBytes;
  body.take = [fd](std::string_view piece, std::string& error) {
    while (!piece.empty()) {
      ssize_t written = ::write(fd, piece.data(), piece.size());
      if (written < 0 && errno == EINTR) continue;
      if (written < 0) {
        error = "cannot write the update: " + base::errno_text(errno);
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  };
  return fetch(url, options, {}, options.stall_timeout, "the update package", body);
}

}  // namespace wv::update
