// The settings of the deep-link and update facilities: typed constants that the facilities
// take as they are, and the context's plugin settings entry, which is built from them.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "config/build_config.h"

namespace lumra::context {

// The URL schemes the deep-link facility registers with the desktop and delivers.
inline constexpr std::array<std::string_view, 1> kDeepLinkSchemes{"lumra"};

// The update facility's settings.
struct UpdaterSettings {
  // The release manifest's https URLs.
  std::array<std::string_view, 1> endpoints;
  // The minisign public-key file that verifies every update: a comment line and the key
  // line, 56 characters and a line feed each.
  std::string_view pubkey_file;
  // The install mode of the settings' section for Windows; nothing on Linux reads it.
  std::string_view windows_install_mode;
};
inline constexpr UpdaterSettings kUpdaterSettings{
    {build::kUpdateEndpoint}, build::kUpdatePubkeyFile, "passive"};
static_assert(kUpdaterSettings.pubkey_file.size() == 114,
              "the update public key file must be 114 bytes");

// Plugin name to its JSON settings ("deep-link", "updater").
using PluginSettings = std::unordered_map<std::string, nlohmann::json>;

// The plugin settings entry, built from the constants above: the deep-link schemes under
// "deep-link" → "desktop" → "schemes"; the update endpoints, the public-key file in base64
// and the Windows install mode under "updater".
PluginSettings plugin_settings();

}  // namespace lumra::context
