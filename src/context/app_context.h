// The application context: everything about the program that is fixed when it is built and
// that the web-view layer needs to run it.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/semver.h"
#include "context/asset_store.h"
#include "context/authority.h"

namespace lumra::context {

// Plugin name to its JSON settings ("deep-link", "updater").
using PluginSettings = std::unordered_map<std::string, nlohmann::json>;

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;       // relative to the folder of the configuration
  std::vector<std::string> icons;  // the icon list, 32x32 PNG first
  PluginSettings plugins;
  bool with_global_api = true;
  std::optional<std::string> csp;         // none
  std::optional<std::string> dev_csp;     // none
  std::vector<std::string> capabilities;  // none: they come from permissions/
};

struct PackageMeta {
  std::string name;
  base::SemVer version;
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
};

// Raw RGBA pixels, row by row from the top, referenced where they lie in read-only data.
struct Image {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const unsigned char> rgba;
};

struct AppContext {
  AppConfig config;
  AssetStore assets;
  Image default_window_icon;
  std::optional<Image> app_icon;   // none
  std::optional<Image> tray_icon;  // none
  PackageMeta package;
  PermissionAuthority authority;
  std::vector<std::string_view> global_scripts;
};

// The 17 permission manifests and the resolved grant table built into the program.
ManifestMap embedded_manifests();
Resolution embedded_resolution();

// Builds the whole context from values fixed in the program; reads no file and no setting.
std::expected<AppContext, std::string> build_app_context(AssetStore assets);

// Runs build_app_context on a thread of its own with an 8 MiB stack and waits for it. The
// error is the one line to report: the thread could not be started, or the construction failed.
std::expected<AppContext, std::string> build_app_context_on_thread(AssetStore assets);

}  // namespace lumra::context
