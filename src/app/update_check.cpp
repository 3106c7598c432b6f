/*
 * Runs the update check off the main thread. spawn_update_check hands a worker a copy of the app
 * handle, check_for_update reads the running version from the state store, and
 * install_offered_update either installs the offer or reports false.
 */
#include "app/update_check.h"

#include <chrono>

#include "app/commands.h"
#include "app/texts.h"
#include "app/windows.h"
#include "context/plugin_settings.h"
#include "base/process.h"
#include "config/build_config.h"

namespace lumra::app {
namespace {

constexpr std::chrono::seconds kRestartDelay{2};

}  // namespace

void spawn_update_check(const wv::App& app, wv::UpdaterOptions options) {
  // The lambda captures its own copy, since the caller's reference may not outlive the worker
  // task.
  wv::App handle = app;
  app.spawn([handle, options = std::move(options)] { check_for_update(handle, options); });
}

wv::UpdaterOptions update_options() {
  const auto& settings = context::kUpdaterSettings;
  wv::UpdaterOptions options;
  options.endpoints.assign(settings.endpoints.begin(), settings.endpoints.end());
  options.public_key = settings.pubkey_file;
  options.target = wv::current_target();
  options.install_path = base::program_file();
  options.extra_ca_file = build::kExtraCertFile;
  return options;
}

bool install_offered_update(const wv::UpdaterOptions& options, const std::string& version) {
  auto updater = wv::Updater::build(options);
  if (!updater) return false;
  auto update = updater->check(version);
  // The outer test catches a failed check; the inner one catches a check that found no newer
  // release.
  if (!update || !*update) return false;
  return updater->download_and_install(**update).has_value();
}

void check_for_update(const wv::App& app, const wv::UpdaterOptions& options) {
  auto version = app.state<PackageVersion>();
  // Without a stored version there is nothing to compare against, so the check ends silently.
  if (!version) return;
  if (!install_offered_update(options, version->text)) return;
  notify(app, text::kProductName, text::kUpdateInstalled);
  // The restart is timed on the main loop; no worker waits for it.
  wv::restart_after(app, kRestartDelay);
}

}  // namespace lumra::app
