/*
 * Reads minisign public-key and signature files into fixed-size byte arrays and verifies data with
 * them through the sodium library wrapper. Both parsers split the text into lines, drop trailing
 * empty lines and base64-decode the payload lines. They then cut each payload at fixed offsets:
 * two algorithm bytes, an eight-byte key id, then the key or signature. verify_minisign compares
 * the key ids, checks the signature over the data or its hash, and last checks the global
 * signature.
 */
#include "facilities/updater/minisign.h"

#include <cstring>
#include <vector>

#include "base/base64.h"
#include "base/sodium_library.h"

namespace wv {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

template <class T>
std::expected<T, std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// Lines without their "\n" (and a "\r" before it); a last line without "\n" counts too.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (auto bytes = base::base64_decode(text)) return std::move(*bytes);
  return fail<std::string>("not valid base64");
}

std::string minisign_key_id_text(const std::array<unsigned char, 8>& key_id) {
  // minisign stores the id little-endian and prints it as a number.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes are read from the last to the first, two digits each: an id whose bytes are 01 02 … 08
  // prints as "0807060504030201".
  for (int i = 7; i >= 0; --i) {
    out += kHex[key_id[static_cast<size_t>(i)] >> 4];
    out += kHex[key_id[static_cast<size_t>(i)] & 15];
  }
  return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  // A two-line text must start with the comment, which is then dropped, so both accepted forms end
  // as the single key line checked below. Three or more lines are refused.
  if (lines.size() == 2) {
    if (!lines[0].starts_with(kUntrusted)) {
      return fail<MinisignPublicKey>("the public key's first line is not an untrusted comment");
    }
    lines.erase(lines.begin());
  }
  if (lines.size() != 1)
    return fail<MinisignPublicKey>("the public key is not a minisign key file");
  auto raw = base64_decode(lines[0]);
  // 42 bytes: the "Ed" algorithm tag, the 8-byte key id and the 32-byte Ed25519 key.
  if (!raw || raw->size() != 42)
    return fail<MinisignPublicKey>("the public key line is not a minisign key");
  if (raw->compare(0, 2, "Ed") != 0) {
    return fail<MinisignPublicKey>("the public key is not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4)
    return fail<MinisignSignature>("the signature is not a minisign signature file");
  if (!lines[0].starts_with(kUntrusted)) {
    return fail<MinisignSignature>("the signature's first line is not an untrusted comment");
  }
  auto raw = base64_decode(lines[1]);
  // 74 bytes: a 2-byte algorithm tag, the 8-byte key id and the 64-byte signature.
  if (!raw || raw->size() != 74)
    return fail<MinisignSignature>("the signature line is not a minisign signature");
  MinisignSignature sig;
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else {
    return fail<MinisignSignature>("the signature uses an unknown algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  if (!lines[2].starts_with(kTrusted)) {
    return fail<MinisignSignature>("the signature's third line is not a trusted comment");
  }
  // Only the text after "trusted comment: " is kept, and the global signature is checked over
  // these bytes, so the prefix must not be part of them.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return fail<MinisignSignature>("the signature's global signature is malformed");
  }
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const unsigned char> data) {
  const base::sodium::Library* sodium = base::sodium::library();
  if (!sodium) return std::unexpected(std::string("no library to check the signature with"));
  // The key ids are compared first, so data signed with another key is reported by its id rather
  // than as a plain mismatch.
  if (signature.key_id != key.key_id) {
    return std::unexpected("the signature was made with another key (" +
                           minisign_key_id_text(signature.key_id) + ", expected " +
                           minisign_key_id_text(key.key_id) + ")");
  }
  int rc;
  if (signature.prehashed) {
    // The data is hashed without a key to crypto_generichash_BYTES_MAX bytes. The signature is
    // then checked against that hash, not the data.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    sodium->generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    rc =
        sodium->sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    rc = sodium->sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                      key.key.data());
  }
  if (rc != 0) return std::unexpected(std::string("the signature does not match the data"));
  // The global signature is checked over the 64 signature bytes followed by the trusted comment,
  // so an altered comment fails here even when the data matched.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (sodium->sign_verify_detached(signature.global_signature.data(),
                                   reinterpret_cast<const unsigned char*>(global.data()),
                                   global.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the signature's trusted comment does not match"));
  }
  return {};
}

}  // namespace wv
