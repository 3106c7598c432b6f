// The release manifest:
//   { "version": "1.2.3", "notes": "...", "pub_date": "...",
//     "platforms": { "linux-x86_64": { "url": "https://...", "signature": "<base64>" } } }
// where "signature" is the standard base64 encoding of the text of the minisign signature
// file of the package. On Linux the package is the new executable file (or AppImage).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace wv {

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

// The manifest's platform name of this build: "linux-" and the processor architecture
// ("linux-x86_64", "linux-aarch64", ...).
std::string current_target();

}  // namespace wv
