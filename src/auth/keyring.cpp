#include "auth/keyring.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <libsecret/secret.h>

namespace lumra::auth {
namespace {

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

// A password as libsecret hands it out, wiped and freed by libsecret's own call.
using KeyringPassword = gchar*;
G_DEFINE_AUTO_CLEANUP_FREE_FUNC(KeyringPassword, secret_password_free, nullptr)

std::string error_text(const GError* error) {
  return error && error->message ? error->message : "unknown keyring failure";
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
std::string keyring_failure(const GError* error, const KeyringCallGuard& guard) {
  if (guard.timed_out()) return kKeyringHung;
  return error_text(error);
}

// Whether the Secret Service holds an entry of this program, locked or not: one SearchItems
// call on the session bus, which neither unlocks nor reads anything. None when the call got
// no answer; the caller then asks the way it always does, and meets the same failure.
std::optional<bool> holds_entry(GCancellable* cancellable) {
  g_autoptr(GDBusConnection) bus = g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable, nullptr);
  if (!bus) return std::nullopt;
  GVariantBuilder attributes;
  g_variant_builder_init(&attributes, G_VARIANT_TYPE("a{ss}"));
  g_variant_builder_add(&attributes, "{ss}", "service", kAppIdentifier);
  g_variant_builder_add(&attributes, "{ss}", "username", kKeyringUser);
  g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "SearchItems", g_variant_new("(a{ss})", &attributes), G_VARIANT_TYPE("(aoao)"),
      G_DBUS_CALL_FLAGS_NONE, -1, cancellable, nullptr);
  if (!reply) return std::nullopt;
  g_autoptr(GVariant) unlocked = g_variant_get_child_value(reply, 0);
  g_autoptr(GVariant) locked = g_variant_get_child_value(reply, 1);
  return g_variant_n_children(unlocked) > 0 || g_variant_n_children(locked) > 0;
}

class LibsecretKeyring final : public Keyring {
 public:
  std::expected<void, std::string> set_secret(const std::string& secret) override {
    KeyringCallGuard guard;
    g_autoptr(GError) error = nullptr;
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
    g_autoptr(GError) error = nullptr;
    g_auto(KeyringPassword) secret =
        secret_password_lookup_sync(session_schema(), guard.cancellable(), &error, "service",
                                    kAppIdentifier, "username", kKeyringUser, nullptr);
    if (error) return std::unexpected(keyring_failure(error, guard));
    if (!secret) return std::optional<std::string>();
    return std::optional<std::string>(secret);
  }

  std::expected<bool, std::string> delete_entry() override {
    KeyringCallGuard guard;
    g_autoptr(GError) error = nullptr;
    gboolean removed =
        secret_password_clear_sync(session_schema(), guard.cancellable(), &error, "service",
                                   kAppIdentifier, "username", kKeyringUser, nullptr);
    if (error) return std::unexpected(keyring_failure(error, guard));
    return removed != FALSE;
  }
};

}  // namespace

Keyring& system_keyring() {
  static LibsecretKeyring keyring;
  return keyring;
}

void connect_keyring() {
  UnansweredCalls::instance();
}

}  // namespace lumra::auth
