// The updater's two requests to the update server, through the web engine's network process
// (App::fetch_to_file): https only, redirects followed to https only, the certificates the
// application trusts.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "web/facilities/updater.h"

namespace wv::update {

// True for an absolute https URL with something after the scheme.
bool is_https(std::string_view url);

// The manifest's text: status 200 and at most 1 MiB of body, within the manifest time-out.
std::expected<std::string, std::string> fetch_manifest(const std::string& url,
                                                       const UpdaterOptions& options);

// Streams the package into the open file `fd`: status 200, abandoned when it stalls.
std::expected<void, std::string> download_package(const std::string& url, int fd,
                                                  const UpdaterOptions& options);

}  // namespace wv::update
