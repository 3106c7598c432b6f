#include "auth/session_store.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "auth/stderr_line.h"
#include "auth/url.h"
#include "web/files/regular_file.h"

namespace lumra::auth {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

const char kSaveFailed[] = "ما قدرنا نحفظ الجلسة في سلسلة المفاتيح ولا في ملف محلي";

std::string errno_text(int err) {
  return std::strerror(err);
}

// ---- the libsecret keyring --------------------------------------------------------------

const SecretSchema* session_schema() {
  static const SecretSchema schema = {"org.freedesktop.Secret.Generic",
                                      SECRET_SCHEMA_DONT_MATCH_NAME,
                                      {
                                          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown keyring failure";
  if (error) g_error_free(error);
  return text;
}

class LibsecretKeyring final : public Keyring {
 public:
  std::expected<void, std::string> set_secret(const std::string& secret) override {
    GError* error = nullptr;
    std::string label = std::string(kAppIdentifier) + " " + kKeyringUser;
    gboolean ok = secret_password_store_sync(
        session_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
        "service", kAppIdentifier, "username", kKeyringUser, nullptr);
    if (!ok || error) return std::unexpected(take_error(error));
    return {};
  }

  std::expected<std::optional<std::string>, std::string> get_secret() override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(session_schema(), nullptr, &error, "service",
                                                kAppIdentifier, "username", kKeyringUser, nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      return std::unexpected(take_error(error));
    }
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> text(secret);
    secret_password_free(secret);
    return text;
  }

  std::expected<bool, std::string> delete_entry() override {
    GError* error = nullptr;
    gboolean removed =
        secret_password_clear_sync(session_schema(), nullptr, &error, "service", kAppIdentifier,
                                   "username", kKeyringUser, nullptr);
    if (error) return std::unexpected(take_error(error));
    return removed != FALSE;
  }
};

// ---- files ------------------------------------------------------------------------------

// A set, valid UTF-8, non-empty environment variable.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

bool has_metadata(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The session files are small; anything else there (a FIFO, a device, a huge file) is a
// file that can't be read, and is never waited on.
constexpr std::size_t kMaxSessionFileBytes = 1 << 20;

std::expected<std::string, std::string> read_whole_file(const fs::path& path) {
  auto bytes = wv::files::read_regular_file(path, kMaxSessionFileBytes);
  if (!bytes) return std::unexpected(bytes.error().text);
  return std::move(*bytes);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

std::optional<std::string> aes_gcm_encrypt(const std::string& key, const std::string& nonce,
                                           std::string_view plain) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  auto* k = reinterpret_cast<const unsigned char*>(key.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, k, iv) != 1)
    return std::nullopt;
  std::string out(plain.size() + kTagSize, '\0');
  int len = 0, total = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (!plain.empty() &&
      EVP_EncryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  total = len;
  if (EVP_EncryptFinal_ex(ctx.get(), o + total, &len) != 1) return std::nullopt;
  total += len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, o + total) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(total) + kTagSize);
  return out;
}

std::optional<std::string> aes_gcm_decrypt(const std::string& key, std::string_view nonce,
                                           std::string_view sealed) {
  if (sealed.size() < kTagSize) return std::nullopt;
  std::string_view cipher = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()),
                          nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         reinterpret_cast<const unsigned char*>(nonce.data())) != 1)
    return std::nullopt;
  std::string out(cipher.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, total = 0;
  if (!cipher.empty() &&
      EVP_DecryptUpdate(ctx.get(), o, &len, reinterpret_cast<const unsigned char*>(cipher.data()),
                        static_cast<int>(cipher.size())) != 1)
    return std::nullopt;
  total = len;
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return std::nullopt;
  if (EVP_DecryptFinal_ex(ctx.get(), o + total, &len) != 1) return std::nullopt;
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

// The file fallback of a save; the inner failure's text on error.
std::expected<void, std::string> save_to_files(const std::string& text) {
  const fs::path dir = data_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));

  const fs::path key_path = dir / "session.key";
  std::string key;
  if (has_metadata(key_path)) {
    auto existing = read_whole_file(key_path);
    if (!existing) return std::unexpected(existing.error());
    if (existing->size() == kKeySize)
      key = std::move(*existing);
    else
      write_stderr_line("lumra install key has the wrong length; creating a new one");
  }
  if (key.empty()) {
    auto fresh = random_bytes(kKeySize);
    if (!fresh) return std::unexpected(fresh.error());
    if (auto written = write_private_file(key_path, *fresh); !written)
      return std::unexpected(written.error());
    key = std::move(*fresh);
  }

  auto nonce = random_bytes(kNonceSize);
  if (!nonce) return std::unexpected(nonce.error());
  auto sealed = seal_session_file(key, *nonce, text);
  if (!sealed) return std::unexpected(sealed.error());
  return write_private_file(dir / "session.bin", *sealed);
}

// The session file's record; none without a word when there is no file or no valid record.
std::optional<SessionRecord> load_from_files() {
  const fs::path dir = data_dir();
  const fs::path bin_path = dir / "session.bin";
  if (!has_metadata(bin_path)) return std::nullopt;
  auto fail = [](const std::string& cause) {
    write_stderr_line("lumra session file read failed: " + cause);
    return std::nullopt;
  };
  auto bin = read_whole_file(bin_path);
  if (!bin) return fail(bin.error());
  if (bin->size() <= kNonceSize) return fail("ملف الجلسة تالف");
  auto key = read_whole_file(dir / "session.key");
  if (!key) return fail(key.error());
  auto opened = open_session_file(*bin, *key);
  if (!opened) return fail(opened.error());
  return *opened;
}

}  // namespace

std::expected<std::string, std::string> seal_session_file(const std::string& key,
                                                          const std::string& nonce,
                                                          std::string_view text) {
  auto sealed = aes_gcm_encrypt(key, nonce, text);
  if (!sealed) return std::unexpected(std::string("تعذر تشفير الجلسة"));
  return nonce + *sealed;
}

std::expected<std::optional<SessionRecord>, std::string> open_session_file(std::string_view bin,
                                                                           const std::string& key) {
  if (bin.size() <= kNonceSize) return std::unexpected(std::string("ملف الجلسة تالف"));
  if (key.size() != kKeySize) return std::unexpected(std::string("مفتاح التشفير غير صالح"));
  auto plain = aes_gcm_decrypt(key, bin.substr(0, kNonceSize), bin.substr(kNonceSize));
  if (!plain) return std::unexpected(std::string("ما قدرنا نفك تشفير الجلسة"));
  if (!is_valid_utf8(*plain)) return std::unexpected(std::string("ملف الجلسة تالف"));
  return parse_session_record(*plain);
}

Keyring& system_keyring() {
  static LibsecretKeyring keyring;
  return keyring;
}

fs::path data_dir() {
  if (auto xdg = env_value("XDG_DATA_HOME")) return fs::path(*xdg) / kAppIdentifier;
  if (auto home = env_value("HOME")) return fs::path(*home) / ".local/share" / kAppIdentifier;
  return fs::path(kAppIdentifier);
}

std::expected<std::string, std::string> random_bytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t filled = 0;
  while (filled < n) {
    ssize_t got = ::getrandom(out.data() + filled, n - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    filled += static_cast<std::size_t>(got);
  }
  return out;
}

std::expected<void, std::string> write_private_file(const fs::path& path, std::string_view bytes) {
  fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // a new file, mode 0600
  if (fd < 0) return std::unexpected(errno_text(errno));
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  };
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(errno_text(err));
  }
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::expected<void, std::string> save_session(const SessionRecord& record, Keyring& keyring) {
  const std::string text = session_record_to_json(record);
  auto stored = keyring.set_secret(text);
  if (stored) return {};
  write_stderr_line("lumra keyring save failed: " + stored.error());
  auto saved = save_to_files(text);
  if (saved) return {};
  write_stderr_line("lumra session file save failed: " + saved.error());
  return std::unexpected(std::string(kSaveFailed));
}

void delete_session(Keyring& keyring) {
  auto deleted = keyring.delete_entry();
  const fs::path dir = data_dir();
  if (!deleted) write_stderr_line("lumra keyring delete failed: " + deleted.error());
  for (const char* name : {"session.bin", "session.key"}) {
    const fs::path path = dir / name;
    if (!has_metadata(path)) continue;
    if (::unlink(path.c_str()) != 0) {
      write_stderr_line("lumra session file delete failed: " + errno_text(errno));
      return;
    }
  }
}

std::optional<SessionRecord> load_session(Keyring& keyring) {
  auto secret = keyring.get_secret();
  if (!secret) {
    write_stderr_line("lumra keyring read failed: " + secret.error());
  } else if (*secret) {
    if (auto record = parse_session_record(**secret)) return record;
  }
  return load_from_files();
}

}  // namespace lumra::auth
