// The updater's two requests to the update server: https only, redirects followed to https
// only, the system's certificates and the one the application trusts beside them. Each runs
// in a short-lived child run of the program, which makes it before its main function runs, so the
// HTTP and TLS libraries it loads (some 6 MiB, most of which can never be unloaded) and the
// certificate store it parses end with the request instead of staying with the program for
// the rest of its run. Not through the web engine's network process either: a TLS connection
// there leaves it holding the system's certificate store for good.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "facilities/updater.h"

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
