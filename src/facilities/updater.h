// Self-update: a release manifest fetched over https, a package verified with a minisign
// public key before anything else is done with it, and the installed program replaced in
// one rename; then a restart into the new program.
//
// The parts, one job each, under updater/: minisign.h (keys, signatures, verification),
// manifest.h (the release manifest and this build's platform name), download.cpp (the two
// requests to the update server), install.cpp (the package file put in place) and
// restart.cpp (the restart after an update).
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "facilities/updater/manifest.h"
#include "facilities/updater/minisign.h"
#include "web/app.h"

namespace wv {

// What the application supplies: where releases are published, the key they are signed
// with, and where and how this program is installed.
struct UpdaterOptions {
  // The release manifest's https URLs, tried in order.
  std::vector<std::string> endpoints;
  // The text of the minisign public-key file (a comment line and the key line) that every
  // update must be signed with.
  std::string public_key;
  // The platform entry of the manifest to use (see current_target()).
  std::string target;
  // The file the package replaces (base::program_file() for the running program).
  // Symbolic links are followed.
  std::filesystem::path install_path;
  // A certificate file trusted beside the system's certificates (a test build's); empty for
  // none.
  std::string extra_ca_file;
  // The program that makes the requests (see updater/download.h): its main function hands
  // them to update::serve_fetch_request. Empty: this program.
  std::filesystem::path fetch_program;
  // The whole manifest request.
  std::chrono::milliseconds manifest_timeout{30000};
  // A download that receives nothing for this long is abandoned.
  std::chrono::milliseconds stall_timeout{60000};
};

class Updater {
 public:
  // Fails when there is no endpoint, an endpoint is not an https URL, the public key does
  // not parse, or the target or the install path is missing.
  static std::expected<Updater, std::string> build(UpdaterOptions options);

  // Fetches the manifest from the first endpoint that gives one (status 200, well formed).
  std::expected<std::optional<UpdateInfo>, std::string> check(
      std::string_view current_version) const;

  // Downloads the package (https only) next to the install path, verifies its signature,
  // then makes it executable and renames it over the install path. On any failure the
  // install path is left as it was and the download is removed.
  std::expected<void, std::string> download_and_install(const UpdateInfo& update) const;

  const std::vector<std::string>& endpoints() const { return options_.endpoints; }
  const MinisignPublicKey& public_key() const { return key_; }

 private:
  Updater() = default;
  MinisignPublicKey key_;
  UpdaterOptions options_;
};

// Restarts the application after a delay, timed on the main loop (no thread waits).
void restart_after(const App& app, std::chrono::milliseconds delay);

}  // namespace wv
