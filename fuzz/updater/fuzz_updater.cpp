// The updater's readers of what the update server sends: the release manifest and the
// minisign signature file (and the key file and versions they share code with).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "facilities/updater.h"
#include "base/semver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)wv::parse_manifest(text, "1.0.1", "linux-x86_64");
  (void)base::SemVer::parse(text);
  (void)wv::parse_minisign_public_key(text);
  if (auto sig = wv::parse_minisign_signature(text)) {
    wv::MinisignPublicKey key;
    key.key_id = sig->key_id;
    (void)wv::verify_minisign(key, *sig, {data, size});
  }
  if (auto decoded = wv::base64_decode(text)) (void)wv::parse_minisign_signature(*decoded);
  return 0;
}
