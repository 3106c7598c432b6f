/*
 * Writes the page module into a per-build folder under one of several base folders and returns the
 * first folder that works. The folder name carries a 64-bit FNV-1a hash of the module's bytes, so
 * an unchanged build finds its earlier copy and leaves it alone. Other content, or a read that
 * fails for any reason, leads to an atomic rewrite. Each base that fails adds its reason to the
 * error text of the list overload.
 */
#include "web/page_module_place.h"

#include <sys/statvfs.h>

#include <cstdint>
#include <cstdio>

#include "web/facilities/xdg.h"
#include "web/files/regular_file.h"
#include "web/page_module/protocol.h"

namespace wv {
namespace {

// FNV-1a: names the folder after the bytes, so that two builds never share one.
std::string bytes_hash(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  // Sixteen hex digits plus the terminator; %016llx zero-pads, so every folder name ends in
  // exactly 16 characters.
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

}  // namespace

std::expected<std::filesystem::path, std::string> place_page_module(
    const std::filesystem::path& base, const std::string& identifier, std::string_view bytes) {
  // The identifier becomes a single path component between the base and the module's folder.
  if (!xdg::is_plain_name(identifier)) return std::unexpected("the identifier is not a file name");
  const auto folder = base / identifier / ("page-module-" + bytes_hash(bytes));
  if (auto made = xdg::make_private_dir(folder); !made) return std::unexpected(made.error());
  // A statvfs that fails is not an error; only a successful call that reports ST_NOEXEC turns the
  // folder down.
  struct statvfs fs {};
  if (statvfs(folder.c_str(), &fs) == 0 && (fs.f_flag & ST_NOEXEC))
    return std::unexpected(folder.string() + " is on a file system that runs no code");
  const auto file = folder / page_module::kFileName;
  // The limit of one byte over the module's size is enough to tell the copies apart without
  // reading a larger file whole. A longer file is either refused or read and then compared
  // unequal, and both cases end in a rewrite.
  auto present = files::read_regular_file(file, bytes.size() + 1);
  if (present && *present == bytes) return folder;
  if (auto written = xdg::write_file_atomic(file, bytes, 0600); !written)
    return std::unexpected(written.error());
  return folder;
}

std::expected<std::filesystem::path, std::string> place_page_module(
    const std::vector<std::filesystem::path>& bases, const std::string& identifier,
    std::string_view bytes) {
  std::string reasons;
  for (const auto& base : bases) {
    auto placed = place_page_module(base, identifier, bytes);
    if (placed) return placed;
    // Reasons are joined with "; " in the order of the bases.
    reasons += (reasons.empty() ? "" : "; ") + placed.error();
  }
  // An empty list of bases leaves no reasons, so this fixed text takes their place.
  return std::unexpected(reasons.empty() ? std::string("no folder to put it in") : reasons);
}

}  // namespace wv
