// Helpers for the facility tests: temporary homes, programs run to their end, the main loop
// and calls over a session-bus connection of their own. The private desktop (X server,
// session bus) is in support/private_desktop.h.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
// Xlib after GoogleTest: Xlib's None macro breaks GoogleTest's own None.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gio/gio.h>

#include "support/private_desktop.h"

namespace facility_test {

using testsupport::Background;
using testsupport::EnvGuard;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "facility-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Output {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end (argument vector, PATH lookup) and gives its output.
inline Output run(const std::vector<std::string>& argv) {
  std::vector<char*> c;
  for (const auto& a : argv) c.push_back(const_cast<char*>(a.c_str()));
  c.push_back(nullptr);
  Output o;
  char* out = nullptr;
  char* err = nullptr;
  GError* error = nullptr;
  int wait_status = 0;
  if (!g_spawn_sync(nullptr, c.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, &err,
                    &wait_status, &error)) {
    o.err = error->message;
    g_error_free(error);
    return o;
  }
  o.out = out ? out : "";
  o.err = err ? err : "";
  g_free(out);
  g_free(err);
  o.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
  return o;
}

// Runs the default main context until the condition holds or the time is up.
inline bool pump_until(const std::function<bool()>& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

// A connection of its own to the session bus, to act as another program would. Calls
// wait while running the default main context, so that this process can answer itself.
class BusPeer {
 public:
  BusPeer() {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
      ADD_FAILURE() << "no session bus: " << error->message;
      g_error_free(error);
      return;
    }
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (connection_ == nullptr) {
      ADD_FAILURE() << "can't connect to the session bus: " << error->message;
      g_error_free(error);
    }
  }
  ~BusPeer() {
    if (connection_ != nullptr) g_object_unref(connection_);
  }
  explicit operator bool() const { return connection_ != nullptr; }

  // The reply, or the error text.
  struct Reply {
    GVariant* value = nullptr;
    std::string error;
    ~Reply() {
      if (value != nullptr) g_variant_unref(value);
    }
  };

  std::unique_ptr<Reply> call(const std::string& dest, const std::string& path,
                              const std::string& iface, const std::string& method,
                              GVariant* params) {
    auto reply = std::make_unique<Reply>();
    bool done = false;
    struct Ctx {
      Reply* reply;
      bool* done;
    } ctx{reply.get(), &done};
    g_dbus_connection_call(
        connection_, dest.c_str(), path.c_str(), iface.c_str(), method.c_str(), params, nullptr,
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* c = static_cast<Ctx*>(data);
          GError* error = nullptr;
          c->reply->value =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error != nullptr) {
            c->reply->error = error->message;
            g_error_free(error);
          }
          *c->done = true;
        },
        &ctx);
    pump_until([&] { return done; }, std::chrono::seconds(8));
    return reply;
  }

  bool has_owner(const std::string& name) {
    auto r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "NameHasOwner", g_variant_new("(s)", name.c_str()));
    gboolean owned = FALSE;
    if (r->value != nullptr) g_variant_get(r->value, "(b)", &owned);
    return owned;
  }

 private:
  GDBusConnection* connection_ = nullptr;
};

// python3-dbusmock's notification daemon on the session bus, and the notifications it was
// asked to show.
class NotificationDaemon {
 public:
  struct Shown {
    std::string app_name, icon, summary, body;
  };

  // Starts the daemon on the current bus; it owns its name when this returns.
  explicit NotificationDaemon(BusPeer& bus)
      : bus_(bus), desktop_(testsupport::DesktopParts{.notifications = true}) {
    if (!desktop_ || !bus_.has_owner(kService))
      ADD_FAILURE() << "the notification daemon did not appear on the bus";
  }

  // Every notification shown so far, in order.
  std::vector<Shown> shown() {
    auto reply = bus_.call(kService, kPath, "org.freedesktop.DBus.Mock", "GetMethodCalls",
                           g_variant_new("(s)", "Notify"));
    std::vector<Shown> out;
    if (reply->value == nullptr) {
      ADD_FAILURE() << "GetMethodCalls failed: " << reply->error;
      return out;
    }
    GVariant* calls = g_variant_get_child_value(reply->value, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      guint64 stamp = 0;
      GVariant* args = nullptr;
      g_variant_get_child(calls, i, "(t@av)", &stamp, &args);
      auto text = [&](gsize n) {
        GVariant* boxed = g_variant_get_child_value(args, n);
        GVariant* inner = g_variant_get_variant(boxed);
        std::string s = g_variant_get_string(inner, nullptr);
        g_variant_unref(inner);
        g_variant_unref(boxed);
        return s;
      };
      out.push_back({text(0), text(2), text(3), text(4)});
      g_variant_unref(args);
    }
    g_variant_unref(calls);
    return out;
  }

  // The notifications shown, once there are at least `count` or the time is up.
  std::vector<Shown> wait_for(size_t count,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::vector<Shown> calls;
    pump_until(
        [&] {
          calls = shown();
          return calls.size() >= count;
        },
        limit);
    return calls;
  }

  static constexpr const char* kService = "org.freedesktop.Notifications";
  static constexpr const char* kPath = "/org/freedesktop/Notifications";

 private:
  BusPeer& bus_;
  testsupport::PrivateDesktop desktop_;
};

}  // namespace facility_test
