// The icon's activation calls on the session bus: read from each message, and answered.
#include "facilities/tray/parts.h"
#include "web/main_thread.h"

namespace wv {

std::optional<TrayIconEvent> tray_activation(GDBusMessage* message, std::string_view item_path) {
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return {};
  const char* path = g_dbus_message_get_path(message);
  if (path == nullptr || item_path != path ||
      g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0) {
    return {};
  }
  const char* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  TrayIconEvent event;
  if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(ii)"))) {
    g_variant_get(body, "(ii)", &event.x, &event.y);
  }
  if (g_strcmp0(member, "Activate") == 0) {
    event.button = TrayIconEvent::Button::Left;
    return event;
  }
  if (g_strcmp0(member, "SecondaryActivate") == 0 ||
      g_strcmp0(member, "XAyatanaSecondaryActivate") == 0) {
    event.button = TrayIconEvent::Button::Middle;
    return event;
  }
  return {};
}

namespace tray {
namespace {

// The item's object path, and what its activation calls are reported to.
struct FilterData {
  std::shared_ptr<Shared> shared;
  std::string path;
};

void post_icon_event(const std::shared_ptr<Shared>& shared, TrayIconEvent event) {
  run_on_main([shared, event] {
    if (shared->alive && shared->on_icon) {
      auto handler = shared->on_icon;
      handler(event);
    }
  });
}

// Runs on the bus connection's worker thread for every message.
GDBusMessage* activation_filter(GDBusConnection* connection, GDBusMessage* message,
                                gboolean incoming, gpointer user_data) {
  auto* data = static_cast<FilterData*>(user_data);
  taken_over(data);  // made on the main thread, before the filter was added
  if (!incoming) return message;
  auto event = tray_activation(message, data->path);
  if (!event) return message;
  post_icon_event(data->shared, *event);
  if (event->button == TrayIconEvent::Button::Left) {
    g_autoptr(GDBusMessage) reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(message);  // the filter takes the message it drops
    return nullptr;
  }
  return message;
}

}  // namespace

void ActivationWatch::start(const std::shared_ptr<Shared>& shared, const std::string& id) {
  bus_.reset(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
  if (!bus_) return;
  std::string path = "/org/ayatana/NotificationItem/" + id;
  for (auto& c : path) c = c == '-' ? '_' : c;
  auto* data = new FilterData{shared, path};
  handed_over(data);
  filter_id_ = g_dbus_connection_add_filter(bus_.get(), activation_filter, data, [](gpointer data) {
    delete static_cast<FilterData*>(data);
  });
}

ActivationWatch::~ActivationWatch() {
  if (bus_ && filter_id_ != 0) g_dbus_connection_remove_filter(bus_.get(), filter_id_);
}

}  // namespace tray
}  // namespace wv
