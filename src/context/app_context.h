// The application context: everything about the program that is fixed when it is built and
// that the web-view layer needs to run it.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "context/asset_store.h"
#include "context/authority.h"
#include "context/plugin_settings.h"
#include "base/semver.h"

namespace lumra::context {

// Raw RGBA pixels, row by row from the top, referenced where they lie in read-only data.
struct Image {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const unsigned char> rgba;
};

// The application configuration: the plugin settings, built from the typed constants of
// plugin_settings.h, which the deep-link and update facilities take themselves.
struct AppConfig {
  PluginSettings plugins;
};

// The package identity: its version, which app_version gives.
struct PackageMeta {
  base::SemVer version;
};

// The rest of the configuration and of the package identity, and the context's two absent
// icons. Nothing in the program reads these; the context holds them because they are part
// of the configuration it states.
struct UnreadConfig {
  // The application configuration.
  std::string product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;       // relative to the folder of the configuration
  std::vector<std::string> icons;  // the icon list, 32x32 PNG first
  bool with_global_api = true;
  std::optional<std::string> csp;         // none
  std::optional<std::string> dev_csp;     // none
  std::vector<std::string> capabilities;  // none: they come from permissions/
  // The package identity beside its version.
  std::string name;  // the same text as the product name, a copy of its own
  std::string_view authors;
  std::string_view description;
  std::string_view package_name;
  // The context's application and tray icons.
  std::optional<Image> app_icon;   // none
  std::optional<Image> tray_icon;  // none
};

struct AppContext {
  AppConfig config;
  AssetStore assets;
  Image default_window_icon;
  PackageMeta package;
  PermissionAuthority authority;
  std::vector<std::string_view> global_scripts;
  UnreadConfig unread;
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
