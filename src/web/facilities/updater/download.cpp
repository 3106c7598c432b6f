#include "web/facilities/updater/download.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/http_client.h"
#include "base/text.h"

namespace wv::update {
namespace {

constexpr std::size_t kManifestLimit = 1 << 20;  // bytes of body
// Far larger than the program file; a download past it is no package of ours.
constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;
constexpr long kMaxRedirects = 5;

// What both requests share; no User-Agent, and no connection shared with other requests.
base::ClientConfig update_server(const UpdaterOptions& options) {
  base::ClientConfig config;
  config.https_only = true;
  config.follow_redirects = true;
  config.max_redirects = kMaxRedirects;
  config.connect_timeout = options.connect_timeout;
  config.extra_ca_file = options.extra_ca_file;
  config.share_connections = false;
  return config;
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
  auto config = update_server(options);
  config.timeout = options.manifest_timeout;
  base::Request request;
  request.url = url;
  request.max_body_bytes = kManifestLimit;
  auto reply = base::HttpClient(std::move(config)).send(request);
  if (!reply) {
    if (reply.error().too_large()) return std::unexpected("the update manifest is too large");
    return std::unexpected(std::move(reply.error().text));
  }
  if (reply->status != 200) {
    return std::unexpected("the update server answered with status " +
                           std::to_string(reply->status));
  }
  return std::move(reply->body);
}

std::expected<void, std::string> download_package(const std::string& url, int fd,
                                                  const UpdaterOptions& options) {
  auto config = update_server(options);
  config.stall_timeout = options.stall_timeout;
  int write_error = 0;
  base::Request request;
  request.url = url;
  request.max_body_bytes = kMaxPackageBytes;
  request.body_sink = [fd, &write_error](std::string_view piece) {
    while (!piece.empty()) {
      ssize_t w = ::write(fd, piece.data(), piece.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        write_error = errno;
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  };
  auto reply = base::HttpClient(std::move(config)).send(request);
  if (write_error)
    return std::unexpected("cannot write the update: " + base::errno_text(write_error));
  if (!reply && reply.error().too_large())
    return std::unexpected("the update package is too large");
  if (!reply) return std::unexpected(std::move(reply.error().text));
  if (reply->status != 200) {
    return std::unexpected("the update download answered with status " +
                           std::to_string(reply->status));
  }
  return {};
}

}  // namespace wv::update
