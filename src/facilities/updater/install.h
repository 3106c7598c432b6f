// Putting a verified package in place of the installed program.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "facilities/updater/minisign.h"

namespace wv::update {

// Writes the package into the open file it is given.
using FillPackage = std::function<std::expected<void, std::string>(int fd)>;

// Fills a new file next to the install path (symbolic links followed) that nobody can run
// yet (mode 0600), verifies its whole content with the key and signature, makes it
// executable and renames it over the install path. On any failure the install path is
// left as it was and the new file is removed.
std::expected<void, std::string> install_package(const std::filesystem::path& install_path,
                                                 const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 const FillPackage& fill);

}  // namespace wv::update
