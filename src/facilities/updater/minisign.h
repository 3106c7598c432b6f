// minisign public keys and signatures: reading their files and verifying data with them.
#pragma once

#include <array>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace wv {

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

}  // namespace wv
