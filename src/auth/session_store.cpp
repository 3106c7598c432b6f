#include "auth/session_store.h"

#include <libsecret/secret.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "auth/texts.h"
#include "base/crypto_library.h"
#include "base/diagnostic.h"
#include "base/files.h"
#include "base/text.h"
#include "base/utf8.h"

namespace lumra::auth {

using state::parse_session_record;
using state::session_record_to_json;
using state::SessionRecord;

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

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

// Every Secret Service call must be answered within this time. A prompt is no such call:
// the service answers the call that shows it at once and reports the user's answer later, so
// an unlock prompt may stay open as long as the user needs.
constexpr auto kKeyringCallLimit = std::chrono::seconds(5);
constexpr char kKeyringHung[] = "the Secret Service did not answer within 5 s";

// The method calls this process has sent to Secret Service objects and not yet seen
// answered, with the time each went out. It watches the session bus connection that
// libsecret shares with the rest of the process.
class UnansweredCalls {
 public:
  static UnansweredCalls& instance() {
    static UnansweredCalls* calls = new UnansweredCalls();  // its filter outlives every call
    return *calls;
  }

  // The time the oldest unanswered call went out, if any.
  std::optional<std::chrono::steady_clock::time_point> oldest() {
    std::lock_guard lock(mutex_);
    std::optional<std::chrono::steady_clock::time_point> oldest;
    const auto now = std::chrono::steady_clock::now();
    for (auto it = sent_.begin(); it != sent_.end();) {
      // GDBus gives up on a call after its own 25 s; no answer will come after that.
      if (now - it->second > std::chrono::seconds(30)) {
        it = sent_.erase(it);
        continue;
      }
      if (!oldest || it->second < *oldest) oldest = it->second;
      ++it;
    }
    return oldest;
  }

 private:
  UnansweredCalls() {
    // GIO keeps only a weak reference to the shared connection: this one, never dropped,
    // keeps the connection that libsecret takes the same for the whole process.
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return;  // libsecret fails at once without a bus; nothing to watch
    g_dbus_connection_add_filter(bus, filter, this, nullptr);
  }

  static bool is_secret_service_path(const char* path) {
    static constexpr std::string_view kRoot = "/org/freedesktop/secrets";
    std::string_view p = path ? path : "";
    return p.starts_with(kRoot) && (p.size() == kRoot.size() || p[kRoot.size()] == '/');
  }

  // Runs on GDBus's worker thread for every message in and out; passes them all on.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                              gpointer user) {
    auto* self = static_cast<UnansweredCalls*>(user);
    auto type = g_dbus_message_get_message_type(message);
    if (!incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        !(g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) &&
        is_secret_service_path(g_dbus_message_get_path(message))) {
      std::lock_guard lock(self->mutex_);
      self->sent_[g_dbus_message_get_serial(message)] = std::chrono::steady_clock::now();
    } else if (incoming &&
               (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)) {
      std::lock_guard lock(self->mutex_);
      self->sent_.erase(g_dbus_message_get_reply_serial(message));
    }
    return message;
  }

  std::mutex mutex_;
  std::map<guint32, std::chrono::steady_clock::time_point> sent_;
};

// Runs one blocking libsecret call with a cancellable that is cancelled when one of the
// Secret Service calls made meanwhile stays unanswered past the limit. The call's result
// comes back as it is; a cancelled call is reported by timed_out().
class KeyringCallGuard {
 public:
  KeyringCallGuard()
      : calls_(UnansweredCalls::instance()),
        cancellable_(g_cancellable_new()),
        watcher_([this] { watch(); }) {}

  ~KeyringCallGuard() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    watcher_.join();
    g_object_unref(cancellable_);
  }

  GCancellable* cancellable() const { return cancellable_; }
  bool timed_out() const { return timed_out_; }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return done_; })) {
      auto oldest = calls_.oldest();
      if (oldest && std::chrono::steady_clock::now() - *oldest >= kKeyringCallLimit) {
        timed_out_ = true;
        g_cancellable_cancel(cancellable_);
        return;
      }
    }
  }

  UnansweredCalls& calls_;
  GCancellable* cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> timed_out_{false};
  std::thread watcher_;  // last: starts once everything above exists
};

// The failure text of a guarded call: the service's own, or the time-out's.
std::string keyring_failure(GError* error, const KeyringCallGuard& guard) {
  if (guard.timed_out()) {
    if (error) g_error_free(error);
    return kKeyringHung;
  }
  return take_error(error);
}

// Whether the Secret Service holds an entry of this program, locked or not: one SearchItems
// call on the session bus, which neither unlocks nor reads anything. None when the call got
// no answer; the caller then asks the way it always does, and meets the same failure.
std::optional<bool> holds_entry(GCancellable* cancellable) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, nullptr);
  if (!bus) return std::nullopt;
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", kAppIdentifier);
  g_variant_builder_add(&attributes, "{ss}", "username", kKeyringUser);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable, nullptr);
  g_object_unref(bus);
  if (!reply) return std::nullopt;
  GVariant* unlocked = g_variant_get_child_value(reply, 0);
  GVariant* locked = g_variant_get_child_value(reply, 1);
  bool any = g_variant_n_children(unlocked) > 0 || g_variant_n_children(locked) > 0;
  g_variant_unref(unlocked);
  g_variant_unref(locked);
  g_variant_unref(reply);
  return any;
}

class LibsecretKeyring final : public Keyring {
 public:
  std::expected<void, std::string> set_secret(const std::string& secret) override {
    KeyringCallGuard guard;
    GError* error = nullptr;
    std::string label = std::string(kAppIdentifier) + " " + kKeyringUser;
    gboolean ok = secret_password_store_sync(
        session_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
        guard.cancellable(), &error, "service", kAppIdentifier, "username", kKeyringUser, nullptr);
    if (!ok || error) return std::unexpected(keyring_failure(error, guard));
    return {};
  }

  std::expected<std::optional<std::string>, std::string> get_secret() override {
    KeyringCallGuard guard;
    // Reading a secret first opens an encrypted session with the service, a key exchange
    // that costs each side some milliseconds of CPU at every start. Without an entry (no one
    // has signed in) there is nothing to read and no session to open.
    if (holds_entry(guard.cancellable()) == false) return std::optional<std::string>();
    GError* error = nullptr;
    gchar* secret =
        secret_password_lookup_sync(session_schema(), guard.cancellable(), &error, "service",
                                    kAppIdentifier, "username", kKeyringUser, nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      return std::unexpected(keyring_failure(error, guard));
    }
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> text(secret);
    secret_password_free(secret);
    return text;
  }

  std::expected<bool, std::string> delete_entry() override {
    KeyringCallGuard guard;
    GError* error = nullptr;
    gboolean removed =
        secret_password_clear_sync(session_schema(), guard.cancellable(), &error, "service",
                                   kAppIdentifier, "username", kKeyringUser, nullptr);
    if (error) return std::unexpected(keyring_failure(error, guard));
    return removed != FALSE;
  }
};

// ---- files ------------------------------------------------------------------------------

// A set, valid UTF-8, non-empty environment variable.
std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value || !base::is_valid_utf8(value)) return std::nullopt;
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
  if (!plain.empty() &&
      ssl->encrypt_update(c.ctx, o, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1)
    return std::nullopt;
  total = len;
  if (ssl->encrypt_final(c.ctx, o + total, &len) != 1) return std::nullopt;
  total += len;
  if (ssl->cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, o + total) != 1)
    return std::nullopt;
  out.resize(static_cast<size_t>(total) + kTagSize);
  return out;
}

std::optional<std::string> aes_gcm_decrypt(const std::string& key, std::string_view nonce,
                                           std::string_view sealed) {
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
  if (ssl->cipher_ctx_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1)
    return std::nullopt;
  if (ssl->decrypt_final(c.ctx, o + total, &len) != 1) return std::nullopt;
  total += len;
  out.resize(static_cast<size_t>(total));
  return out;
}

// The file fallback of a save; the inner failure's text on error.
std::expected<void, std::string> save_to_files(const std::string& text) {
  const fs::path dir = data_dir();
  // New parents get the default bits (as the file-creation mask leaves them); the folder
  // itself is the user's alone.
  if (auto made = base::make_private_dir(dir, {.parents_mode = 0777}); !made)
    return std::unexpected(made.error().cause());

  const fs::path key_path = dir / "session.key";
  std::string key;
  if (has_metadata(key_path)) {
    auto existing = read_whole_file(key_path);
    if (!existing) return std::unexpected(existing.error());
    if (existing->size() == kKeySize)
      key = std::move(*existing);
    else
      base::write_stderr_line("lumra install key has the wrong length; creating a new one");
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
    base::write_stderr_line("lumra session file read failed: " + cause);
    return std::nullopt;
  };
  auto bin = read_whole_file(bin_path);
  if (!bin) return fail(bin.error());
  if (bin->size() <= kNonceSize) return fail(text::kSessionFileDamaged);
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
  if (!sealed) return std::unexpected(std::string(text::kSealFailed));
  return nonce + *sealed;
}

std::expected<std::optional<SessionRecord>, std::string> open_session_file(std::string_view bin,
                                                                           const std::string& key) {
  if (bin.size() <= kNonceSize) return std::unexpected(std::string(text::kSessionFileDamaged));
  if (key.size() != kKeySize) return std::unexpected(std::string(text::kBadKey));
  auto plain = aes_gcm_decrypt(key, bin.substr(0, kNonceSize), bin.substr(kNonceSize));
  if (!plain) return std::unexpected(std::string(text::kOpenFailed));
  if (!base::is_valid_utf8(*plain)) return std::unexpected(std::string(text::kSessionFileDamaged));
  return parse_session_record(*plain);
}

Keyring& system_keyring() {
  static LibsecretKeyring keyring;
  return keyring;
}

void connect_keyring() {
  UnansweredCalls::instance();
}

// The session store's own rule, not base::data_home's: a relative XDG_DATA_HOME is used as
// it stands and no user database is asked, because that is where sessions saved so far lie.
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

std::expected<void, std::string> save_session(const SessionRecord& record, Keyring& keyring) {
  const std::string text = session_record_to_json(record);
  auto stored = keyring.set_secret(text);
  if (stored) return {};
  base::write_stderr_line("lumra keyring save failed: " + stored.error());
  auto saved = save_to_files(text);
  if (saved) return {};
  base::write_stderr_line("lumra session file save failed: " + saved.error());
  return std::unexpected(std::string(text::kSaveFailed));
}

void delete_session(Keyring& keyring) {
  auto deleted = keyring.delete_entry();
  const fs::path dir = data_dir();
  if (!deleted) base::write_stderr_line("lumra keyring delete failed: " + deleted.error());
  for (const char* name : {"session.bin", "session.key"}) {
    const fs::path path = dir / name;
    if (!has_metadata(path)) continue;
    if (::unlink(path.c_str()) != 0) {
      base::write_stderr_line("lumra session file delete failed: " + base::errno_text(errno));
      return;
    }
  }
}

std::optional<SessionRecord> load_session(Keyring& keyring) {
  auto secret = keyring.get_secret();
  if (!secret) {
    base::write_stderr_line("lumra keyring read failed: " + secret.error());
  } else if (*secret) {
    if (auto record = parse_session_record(**secret)) return record;
  }
  return load_from_files();
}

}  // namespace lumra::auth
