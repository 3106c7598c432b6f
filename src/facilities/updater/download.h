// The updater's two requests to the update server, made with libcurl on the calling thread:
// https only, redirects followed to https only, the system's certificates and the one the
// application trusts beside them. Not through the web engine's network process: a TLS
// connection there leaves it holding the system's certificate store for good (some 4 MiB) and
// the connection's copy of it freed but not given back (as much again); here the worker pool
// gives back what a finished check freed.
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
