// The page module travels inside the program. Before the first web process starts it is
// written, once per build of the module, into a folder that only the user can change, from
// which WebKit loads it into every web process.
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
// the bytes>/": the folder, by a path without links, or why `base` can't be used. Every folder
// on the way is reached without following a link; the base must be the user's own and
// writable by nobody else, the folders above it the system's or the user's and closed to
// others (or sticky), the folders below it the user's own (made 0700 when missing; a mode that
// let others write is taken back). The module's folder is left holding the module alone, and
// the module is a regular file of the user's own, mode 0600, with exactly these bytes, else it
// is written anew. The file system must allow running code. Each repair is said in a line on
// standard error.
std::expected<std::filesystem::path, std::string> place_page_module(
    const std::filesystem::path& base, const std::string& identifier, std::string_view bytes);

// The same for each base in turn (the user's runtime folder, then the cache folder): the
// first folder that works. A base that can't be used is said in a line on standard error
// before the next is tried; when none works, the reason of the last.
std::expected<std::filesystem::path, std::string> place_page_module(
    const std::vector<std::filesystem::path>& bases, const std::string& identifier,
    std::string_view bytes);

}  // namespace wv
