// Tables generated at build time by the programs in tools/ (asset table, icon pixels,
// permission manifests and the resolved grant table). All of it is read-only static data.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace lumra::context::embedded {

// One file of shell/: its path ("/index.html") and one Brotli stream of its bytes.
struct AssetRow {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};

// Rows in byte order of their paths.
std::span<const AssetRow> asset_rows();
// The five script hash sources ("'sha256-...'"), in stored order.
std::span<const std::string_view> script_hashes();
// desktop-session.js, a line feed, desktop-bridge.js.
std::string_view main_init_script();

// icons/32x32.png as 32 x 32 RGBA pixels, row by row from the top.
inline constexpr std::size_t kIconSide = 32;
std::span<const unsigned char> default_icon_rgba();

// Lists inside rows are separated by single spaces.
struct ManifestRow {
  std::string_view key;
};
struct DefinitionRow {
  std::string_view manifest;
  std::string_view identifier;
  std::string_view allow;
  std::string_view deny;
};
struct SetRow {
  std::string_view manifest;
  bool is_default;
  std::string_view identifier;
  std::string_view description;
  std::string_view members;
};
// Consecutive rows with the same key and table form that key's list, in order.
struct GrantRow {
  bool denied;
  std::string_view key;
  std::string_view remote;  // empty: the local page origin
  std::string_view windows;
  std::string_view webviews;
};

std::span<const ManifestRow> manifest_rows();
std::span<const DefinitionRow> definition_rows();
std::span<const SetRow> set_rows();
std::span<const GrantRow> grant_rows();

}  // namespace lumra::context::embedded
