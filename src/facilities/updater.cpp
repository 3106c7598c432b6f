/*
 * Builds an updater only from options that pass every check, then offers two steps: check() asks
 * each endpoint in turn for a manifest, and download_and_install() verifies the signature's form
 * and key before anything is downloaded. It then hands install_package a callback that streams the
 * package into the pending file. The key is parsed once in build() and reused for every install.
 */
#include "facilities/updater.h"

#include "facilities/updater/download.h"
#include "facilities/updater/install.h"

namespace wv {

std::expected<Updater, std::string> Updater::build(UpdaterOptions options) {
  // Yields a std::unexpected<std::string>, which converts to the std::expected<Updater,
  // std::string> that build returns.
  auto fail = [](std::string text) { return std::unexpected(std::move(text)); };
  if (options.endpoints.empty()) return fail("the updater has no endpoints");
  // Every endpoint is checked here, so a later check() never meets a non-https endpoint from the
  // options.
  for (const auto& endpoint : options.endpoints)
    if (!update::is_https(endpoint)) return fail("an updater endpoint is not an https URL");
  auto key = parse_minisign_public_key(options.public_key);
  if (!key) return fail(key.error());
  if (options.target.empty()) return fail("the updater has no target platform");
  if (options.install_path.empty()) return fail("the updater has no install path");
  Updater updater;
  updater.key_ = *key;
  updater.options_ = std::move(options);
  return updater;
}

std::expected<std::optional<UpdateInfo>, std::string> Updater::check(
    std::string_view current_version) const {
  // This text is only returned when the loop runs zero times, which build() rules out by rejecting
  // empty endpoint lists.
  std::string last_error = "no update endpoint";
  for (const auto& endpoint : options_.endpoints) {
    auto body = update::fetch_manifest(endpoint, options_);
    if (!body) {
      last_error = body.error();
      continue;
    }
    // A failed fetch or a malformed manifest moves on to the next endpoint. The first one that
    // parses ends the search, even when it reports no newer version.
    auto update = parse_manifest(*body, current_version, options_.target);
    if (!update) {
      last_error = update.error();
      continue;
    }
    return update;
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> Updater::download_and_install(const UpdateInfo& update) const {
  if (update.signature.empty()) return std::unexpected(std::string("the update has no signature"));
  auto signature_text = base64_decode(update.signature);
  if (!signature_text) return std::unexpected(std::string("the update signature is not base64"));
  auto signature = parse_minisign_signature(*signature_text);
  if (!signature) return std::unexpected(signature.error());
  // The key id is compared before the package is fetched, so a package signed with another key is
  // never downloaded at all.
  if (signature->key_id != key_.key_id) {
    return std::unexpected("the update is signed with another key (" +
                           minisign_key_id_text(signature->key_id) + ")");
  }
  if (!update::is_https(update.url))
    return std::unexpected(std::string("the update package is not on https"));
  // The callback runs inside install_package with the descriptor of the pending file, so the
  // download goes straight into the file that is then verified.
  return update::install_package(options_.install_path, key_, *signature, [&](int fd) {
    return update::download_package(update.url, fd, options_);
  });
}

}  // namespace wv
