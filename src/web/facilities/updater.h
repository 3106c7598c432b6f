// Self-update: a release manifest fetched over https, a package verified with a minisign
// public key before anything else is done with it, and the installed program replaced in
// one rename; then a restart into the new program.
//
// The manifest:
//   { "version": "1.2.3", "notes": "...", "pub_date": "...",
//     "platforms": { "linux-x86_64": { "url": "https://...", "signature": "<base64>" } } }
// where "signature" is the standard base64 encoding of the text of the minisign signature
// file of the package. On Linux the package is the new executable file (or AppImage).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace wv {

class App;

// ---- minisign -----------------------------------------------------------------------

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  // "ED": the signature covers the BLAKE2b-512 hash of the data; "Ed": the data itself.
  bool prehashed = false;
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;
  // Covers the signature followed by the trusted comment.
  std::array<unsigned char, 64> global_signature{};
};

// The text of a public-key file (an "untrusted comment:" line, then the key line), or
// the key line alone.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// The text of a signature file: untrusted comment, signature, trusted comment, global
// signature, one line each.
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);
// Checks the key id, the signature over the data and the global signature.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const unsigned char> data);
// The key id as minisign prints it (16 upper-case hex digits).
std::string minisign_key_id_text(const std::array<unsigned char, 8>& key_id);

// Standard base64 with "=" fill; anything else is an error.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// ---- versions -----------------------------------------------------------------------

// A semantic version (semver.org 2.0.0).
struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // pre-release identifiers
  std::string build;             // ignored by comparisons

  static std::expected<SemanticVersion, std::string> parse(std::string_view text);
};
// Precedence: negative, zero or positive as a is lower than, equal to or higher than b.
int compare_versions(const SemanticVersion& a, const SemanticVersion& b);

// ---- the updater --------------------------------------------------------------------

struct UpdateInfo {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string target;
  std::string url;
  std::string signature;  // as in the manifest: base64 of the signature file
};

// Reads a manifest: an update when its version is higher than the current one and it has
// an entry for the target; nothing when it doesn't; an error when the manifest (or the
// current version) is malformed.
std::expected<std::optional<UpdateInfo>, std::string> parse_manifest(
    std::string_view body, std::string_view current_version, std::string_view target);

// What the application supplies beside its updater settings.
struct UpdaterOptions {
  // The platform entry of the manifest to use (see current_target()).
  std::string target;
  // The file the package replaces (see program_file()). Symbolic links are followed.
  std::filesystem::path install_path;
  // A PEM file trusted for https instead of the system store (test builds); empty: the
  // system store.
  std::string extra_ca_file;
  std::chrono::milliseconds connect_timeout{30000};
  // The whole manifest request.
  std::chrono::milliseconds manifest_timeout{30000};
  // A download that receives nothing for this long is abandoned.
  std::chrono::milliseconds stall_timeout{60000};
};

class Updater {
 public:
  // From the updater settings: { "endpoints": ["https://..."], "pubkey": "<base64 of the
  // minisign public-key file>" }; other members are ignored.
  static std::expected<Updater, std::string> build(const nlohmann::json& settings,
                                                   UpdaterOptions options);

  // Fetches the manifest from the first endpoint that gives one (status 200, well formed).
  std::expected<std::optional<UpdateInfo>, std::string> check(
      std::string_view current_version) const;

  // Downloads the package (https only) next to the install path, verifies its signature,
  // then makes it executable and renames it over the install path. On any failure the
  // install path is left as it was and the download is removed.
  std::expected<void, std::string> download_and_install(const UpdateInfo& update) const;

  const std::vector<std::string>& endpoints() const { return endpoints_; }
  const MinisignPublicKey& public_key() const { return key_; }

 private:
  Updater() = default;
  std::vector<std::string> endpoints_;
  MinisignPublicKey key_;
  UpdaterOptions options_;
};

// The manifest's platform name of this build: "linux-" and the processor architecture
// ("linux-x86_64", "linux-aarch64", ...).
std::string current_target();

// The file that holds the running program, as it is named now: the AppImage it runs
// from, else its executable (still the right name once an update has replaced it).
std::filesystem::path program_file();

// Restarts the application after a delay, timed on the main loop (no thread waits).
void restart_after(const App& app, std::chrono::milliseconds delay);

}  // namespace wv
