// The page module travels inside the program. Before the first web process starts it is
// written, once per build of the module, into a folder of the user's own, from which WebKit
// loads it into every web process.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wv {

// The module's bytes, as built with this layer.
std::string_view page_module_bytes();

// Puts the module into its own folder under `base`, "<base>/<identifier>/page-module-<hash of
// the bytes>/", unless an identical copy is there already: the folder, or why it can't be
// used. The folder must be the user's own and its file system must allow running code.
std::expected<std::filesystem::path, std::string> place_page_module(
    const std::filesystem::path& base, const std::string& identifier, std::string_view bytes);

// The same for each base in turn (the user's runtime folder, then the cache folder): the
// first folder that works, or the reasons of each that did not.
std::expected<std::filesystem::path, std::string> place_page_module(
    const std::vector<std::filesystem::path>& bases, const std::string& identifier,
    std::string_view bytes);

}  // namespace wv
