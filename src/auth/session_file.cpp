/*
 * Keeps one session text on disk, sealed with AES-256-GCM. save_session_file finds the data
 * folder, reuses the 32-byte key in session.key or writes a new random one, draws a fresh 12-byte
 * nonce, and atomically writes nonce, ciphertext and tag to session.bin. load_session_file reads
 * both files, each capped at 1 MiB, and open_session_file splits off the nonce, decrypts, checks
 * the tag, checks UTF-8 and parses the record. All cipher work goes through the object that
 * base::openssl::library() returns; when that is null, sealing and opening fail.
 */
#include "auth/session_file.h"

#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "auth/keyring.h"
#include "auth/texts.h"
#include "base/crypto_library.h"
#include "base/diagnostic.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"

namespace lumra::auth {

using state::parse_session_record;
using state::SessionRecord;

namespace {

namespace fs = std::filesystem;

// AES-256 key length; open_session_file refuses any other size, and save_session_file replaces a
// key file of another length.
constexpr std::size_t kKeySize = 32;
// Stored as the first bytes of session.bin and set as the GCM IV length before the IV itself is
// given.
constexpr std::size_t kNonceSize = 12;
// The GCM tag, appended right after the ciphertext.
constexpr std::size_t kTagSize = 16;

// A set, valid UTF-8, non-empty environment variable.
std::optional<std::string> env_value(const char* name) {
  // An empty value or one that is not valid UTF-8 counts as unset, so data_dir falls through to
  // its next choice.
  const char* value = std::getenv(name);
  if (!value || !*value || !base::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// Any stat failure, not only a missing file, reads as "not there". stat follows symbolic links, so
// a dangling link counts as missing.
bool has_metadata(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The session files are small; anything else there (a FIFO, a device, a huge file) is a
// file that can't be read, and is never waited on.
constexpr std::size_t kMaxSessionFileBytes = 1 << 20;

// Flattens the read error to its text so callers can pass it straight on.
std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  auto bytes = base::read_regular_file(path, kMaxSessionFileBytes);
  if (!bytes) return std::unexpected(bytes.error().text);
  return std::move(*bytes);
}

// A cipher context, freed by the library that made it.
struct CipherCtx {
  explicit CipherCtx(const base::openssl::Library& ssl) : ssl(ssl), ctx(ssl.cipher_ctx_new()) {}
  ~CipherCtx() { ssl.cipher_ctx_free(ctx); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  const base::openssl::Library& ssl;
  EVP_CIPHER_CTX* ctx;
};

// The IV length has to be set after the cipher is chosen and before the key and IV are given,
// hence two init calls. GCM output is as long as its input, so for a 100-byte text the buffer
// holds 100 bytes of ciphertext plus the 16-byte tag, and session.bin becomes 12 + 116 = 128
// bytes.
std::optional<std::string> aes_gcm_encrypt(const std::string& key, const std::string& nonce,
                                           std::string_view plain) {
  const base::openssl::Library* ssl = base::openssl::library();
  if (!ssl) return std::nullopt;
  CipherCtx c(*ssl);
  if (!c.ctx) return std::nullopt;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (ssl->encrypt_init(c.ctx, ssl->aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      ssl->cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                           nullptr) != 1 ||
      ssl->encrypt_init(c.ctx, nullptr, nullptr, k, iv) != 1)
    return std::nullopt;
  std::string out(plain.size() + kTagSize, '\0');
  int len = 0, total = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // With an empty text no update runs, len stays 0, and the result is the tag alone.
  if (!plain.empty() &&
      ssl->encrypt_update(c.ctx, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  total = len;
  if (ssl->encrypt_final(c.ctx, o + total, &len) != 1) return std::nullopt;
  total += len;
  if (ssl->cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, o + total) != 1)
    return std::nullopt;
  // GCM's final step adds no bytes, so the size normally stays at text length plus tag.
  out.resize(static_cast<size_t>(total) + kTagSize);
  return out;
}

std::optional<std::string> aes_gcm_decrypt(const std::string& key, std::string_view nonce,
                                           std::string_view sealed) {
  // A sealed text has at least the tag, so anything shorter is rejected before any library call.
  if (sealed.size() < kTagSize) return std::nullopt;
  const base::openssl::Library* ssl = base::openssl::library();
  if (!ssl) return std::nullopt;
  std::string_view cipher = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx c(*ssl);
  if (!c.ctx) return std::nullopt;
  if (ssl->decrypt_init(c.ctx, ssl->aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      ssl->cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                           nullptr) != 1 ||
      ssl->decrypt_init(c.ctx, nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return std::nullopt;
  std::string out(cipher.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, total = 0;
  if (!cipher.empty() &&
      ssl->decrypt_update(c.ctx, o, &len, reinterpret_cast<const unsigned char*>(cipher.data()),
                          static_cast<int>(cipher.size())) != 1)
    return std::nullopt;
  total = len;
  // The expected tag must be set before the final step, which fails on a mismatch. A wrong key or
  // altered bytes therefore give no text at all.
  if (ssl->cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return std::nullopt;
  if (ssl->decrypt_final(c.ctx, o + total, &len) != 1) return std::nullopt;
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

}  // namespace

std::expected<std::string, std::string> seal_session_file(const std::string& key,
                                                          const std::string& nonce,
                                                          std::string_view text) {
  auto sealed = aes_gcm_encrypt(key, nonce, text);
  if (!sealed) return std::unexpected(std::string(text::kSealFailed));
  return nonce + *sealed;
}

std::expected<std::optional<SessionRecord>, std::string> open_session_file(std::string_view bin,
                                                                           const std::string& key) {
  // At least one byte must follow the nonce. A 12-byte file stops here, while a 13-byte one passes
  // and then fails in aes_gcm_decrypt as shorter than the tag.
  if (bin.size() <= kNonceSize) return std::unexpected(std::string(text::kSessionFileDamaged));
  if (key.size() != kKeySize) return std::unexpected(std::string(text::kBadKey));
  auto plain = aes_gcm_decrypt(key, bin.substr(0, kNonceSize), bin.substr(kNonceSize));
  if (!plain) return std::unexpected(std::string(text::kOpenFailed));
  if (!base::is_valid_utf8(*plain)) return std::unexpected(std::string(text::kSessionFileDamaged));
  return parse_session_record(*plain);
}

// The session store's own rule, not base::data_home's: a relative XDG_DATA_HOME is used as
// it stands and no user database is asked, because that is where sessions saved so far lie.
fs::path data_dir() {
  if (auto xdg = env_value("XDG_DATA_HOME")) return fs::path(*xdg) / kAppIdentifier;
  if (auto home = env_value("HOME")) return fs::path(*home) / ".local/share" / kAppIdentifier;
  // Relative, so it resolves against the current working directory.
  return fs::path(kAppIdentifier);
}

std::expected<std::string, std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    // With flags 0 getrandom may fill fewer bytes than asked, so the loop keeps asking for the
    // rest and retries interruptions.
    ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(base::errno_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view bytes) {
  auto written = base::write_file_atomic(path, bytes, 0600);
  if (!written) return std::unexpected(written.error().cause());
  return {};
}

std::expected<void, std::string> save_session_file(const std::string& text) {
  const fs::path dir = data_dir();
  // New parents get the default bits (as the file-creation mask leaves them); the folder
  // itself is the user's alone.
  if (auto made = base::make_private_dir(dir, {.parents_mode = 0777}); !made)
    return std::unexpected(made.error().cause());

  const fs::path key_path = dir / "session.key";
  std::string key;
  // A key file that exists but can't be read ends the save instead of being replaced.
  if (has_metadata(key_path)) {
    auto existing = read_whole_file(key_path);
    if (!existing) return std::unexpected(existing.error());
    // A replaced key leaves any earlier session.bin unreadable until this save writes a new one.
    if (existing->size() == kKeySize)
      key = std::move(*existing);
    else
      base::write_stderr_line("lumra install key has the wrong length; creating a new one");
  }
  // Also reached when the key file had the wrong length.
  if (key.empty()) {
    auto fresh = random_bytes(kKeySize);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto written = write_private_file(key_path, *fresh); !written)
      return std::unexpected(written.error());
    key = std::move(*fresh);
  }

  // A new nonce on every save, because GCM must never use the same nonce twice under one key.
  auto nonce = random_bytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = seal_session_file(key, *nonce, text);
  if (!sealed) return std::unexpected(sealed.error());
  // Written only after the key is on disk, so the file is sealed under the key that session.key
  // holds.
  return write_private_file(dir / "session.bin", *sealed);
}

std::optional<SessionRecord> load_session_file() {
  const fs::path dir = data_dir();
  const fs::path bin_path = dir / "session.bin";
  // A missing file is the quiet case; every later failure gets a line on standard error.
  if (!has_metadata(bin_path)) return std::nullopt;
  auto fail = [](const std::string& cause) {
    base::write_stderr_line("lumra session file read failed: " + cause);
    return std::nullopt;
  };
  auto bin = read_whole_file(bin_path);
  if (!bin) return fail(bin.error());
  // Checked before the key is read, so a damaged file is reported without touching session.key.
  if (bin->size() <= kNonceSize) return fail(text::kSessionFileDamaged);
  auto key = read_whole_file(dir / "session.key");
  if (!key) return fail(key.error());
  auto opened = open_session_file(*bin, *key);
  if (!opened) return fail(opened.error());
  // An empty optional from open_session_file, meaning the decrypted text is not a valid record, is
  // passed on as it is.
  return *opened;
}

void delete_session_files() {
  const fs::path dir = data_dir();
  // session.bin is removed first; the return on failure leaves session.key in place whenever the
  // sealed file could not be removed.
  for (const char* name : {"session.bin", "session.key"}) {
    const fs::path path = dir / name;
    if (!has_metadata(path)) continue;
    if (::unlink(path.c_str()) != 0) {
      base::write_stderr_line("lumra session file delete failed: " + base::errno_text(errno));
      return;
    }
  }
}

}  // namespace lumra::auth
