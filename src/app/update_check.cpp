#include "app/update_check.h"

#include <chrono>

#include "app/commands.h"
#include "app/texts.h"
#include "app/windows.h"
#include "base/process.h"
#include "config/build_config.h"
#include "context/app_context.h"

namespace lumra::app {
namespace {

constexpr std::chrono::seconds kRestartDelay{2};

}  // namespace

void spawn_update_check(const wv::App& app) {
  wv::App handle = app;
  app.spawn([handle] { check_for_update(handle); });
}

wv::UpdaterOptions update_options() {
  wv::UpdaterOptions options;
  options.target = wv::current_target();
  options.install_path = base::program_file();
  options.extra_ca_file = build::kExtraCertFile;
  return options;
}

bool install_offered_update(const nlohmann::json& settings, const std::string& version,
                            const wv::UpdaterOptions& options) {
  auto updater = wv::Updater::build(settings, options);
  if (!updater) return false;
  auto update = updater->check(version);
  if (!update || !*update) return false;
  return updater->download_and_install(**update).has_value();
}

void check_for_update(const wv::App& app) {
  auto context = app.state<context::AppContext>();
  auto version = app.state<PackageVersion>();
  if (!context || !version) return;
  auto settings = context->config.plugins.find("updater");
  if (settings == context->config.plugins.end()) return;
  if (!install_offered_update(settings->second, version->text, update_options())) return;
  notify(app, text::kProductName, text::kUpdateInstalled);
  // The restart is timed on the main loop; no worker waits for it.
  wv::restart_after(app, kRestartDelay);
}

}  // namespace lumra::app
