/*
 * Builds the plugin settings map from the compile-time deep-link and updater constants, turning
 * each string_view into an owned JSON string. It keeps no state, so each call builds a fresh map.
 */
#include "context/plugin_settings.h"

#include "base/base64.h"

namespace lumra::context {

PluginSettings plugin_settings() {
  PluginSettings plugins;
  nlohmann::json schemes = nlohmann::json::array();
  for (auto scheme : kDeepLinkSchemes) schemes.push_back(std::string(scheme));
  nlohmann::json desktop = {{"schemes", std::move(schemes)}};
  plugins.emplace("deep-link", nlohmann::json{{"desktop", std::move(desktop)}});

  nlohmann::json endpoints = nlohmann::json::array();
  for (auto endpoint : kUpdaterSettings.endpoints) endpoints.push_back(std::string(endpoint));
  // The whole 114-byte key file is base64-encoded, comment line included, not just its key line.
  std::string pubkey = base::base64_encode(kUpdaterSettings.pubkey_file);
  nlohmann::json windows = {{"installMode", std::string(kUpdaterSettings.windows_install_mode)}};
  plugins.emplace("updater", nlohmann::json{{"endpoints", std::move(endpoints)},
                                            {"pubkey", std::move(pubkey)},
                                            {"windows", std::move(windows)}});
  return plugins;
}

}  // namespace lumra::context
