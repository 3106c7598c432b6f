/*
 * Sends desktop notifications by calling Notify on the org.freedesktop.Notifications service over
 * the session bus, and provides the page plugin for notification commands. notify copies its
 * texts, repaired to UTF-8, into a heap Pending and schedules an idle source on the default main
 * context. From there the bus is fetched asynchronously; send_on_bus owns the Pending, makes the
 * call and ignores the reply. The plugin only hands title and body to its send function.
 */
#include "facilities/notifications.h"

#include <memory>

#include <gio/gio.h>

#include "web/app.h"

namespace wv {

namespace {

// Allocated by notify and freed by send_on_bus, whether or not a bus is reached.
struct Pending {
  std::string app_name, icon, title, body;
};

// GVariant strings must be valid UTF-8; invalid bytes are replaced rather than the notification
// being dropped.
std::string valid_utf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  g_autofree char* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  return fixed;
}

void send_on_bus(GObject*, GAsyncResult* result, gpointer data) {
  // Taking ownership first frees the texts on every path, the no-bus one included.
  std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
  g_autoptr(GDBusConnection) bus = g_bus_get_finish(result, nullptr);
  if (bus != nullptr) {
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Notify's arguments: app name, replaces-id 0 (a new notification), icon, summary, body, no
    // actions, empty hints and expiry -1 (the server's default). The floating value is consumed by
    // the call.
    GVariant* params =
        g_variant_new("(susssasa{sv}i)", pending->app_name.c_str(), 0u, pending->icon.c_str(),
                      pending->title.c_str(), pending->body.c_str(), nullptr, &hints, -1);
    // The reply, the "(u)" notification id, is never read.
    g_dbus_connection_call(
        bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify", params, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer) {
          // Whether the service showed it changes nothing: a notification is never retried.
          g_autoptr(GVariant) reply =
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
        },
        nullptr);
  }
}

class NotificationPlugin : public Plugin {
 public:
  explicit NotificationPlugin(std::function<void(const std::string&, const std::string&)> send)
      : send_(std::move(send)) {}
  std::string name() const override { return "notification"; }
  bool handle(App&, const CallContext& call, const Responder& r) override {
    if (call.command == "is_permission_granted") {
      r.resolve(true);
      return true;
    }
    if (call.command == "request_permission") {
      r.resolve("granted");
      return true;
    }
    if (call.command == "notify") {
      auto options = call.args.find("options");
      std::string title, body;
      // A missing or non-object options, or a non-string title or body, leaves that text empty;
      // the notification is still sent and the promise resolved with null.
      if (options != call.args.end() && options->is_object()) {
        if (options->contains("title") && (*options)["title"].is_string())
          title = (*options)["title"];
        if (options->contains("body") && (*options)["body"].is_string()) body = (*options)["body"];
      }
      if (send_) send_(title, body);
      r.resolve(nullptr);
      return true;
    }
    return false;
  }

 private:
  std::function<void(const std::string&, const std::string&)> send_;
};

}  // namespace

std::unique_ptr<Plugin> make_notification_plugin(
    std::function<void(const std::string&, const std::string&)> send) {
  return std::make_unique<NotificationPlugin>(std::move(send));
}

void Notifier::notify(const std::string& title, const std::string& body) const {
  // Ownership of pending passes to the idle callback and then to send_on_bus, so the source has no
  // destroy function.
  auto* pending =
      new Pending{valid_utf8(app_name_), valid_utf8(icon_), valid_utf8(title), valid_utf8(body)};
  // Always through the main loop, so that the bus replies are dispatched there whatever
  // thread asked.
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer data) -> gboolean {
        // g_bus_get completes in the calling thread's default context, which here is the main
        // loop's.
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, send_on_bus, data);
        return G_SOURCE_REMOVE;
      },
      pending, nullptr);
  g_source_attach(idle, g_main_context_default());
  // The context keeps its own reference until the callback returns G_SOURCE_REMOVE.
  g_source_unref(idle);
}

}  // namespace wv
