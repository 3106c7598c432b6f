// The tray: menu entry ids as the menu reports them, and messages from the session bus
// (the input as a D-Bus message blob) read for icon activation. Only the menu's exact ids
// run an action; only a method call of the item's interface on the item's own path is an
// activation, and its position is the one the body carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <gio/gio.h>

#include "app/handlers.h"
#include "app/tray.h"
#include "facilities/tray.h"

namespace {

constexpr std::string_view kPath = "/org/ayatana/NotificationItem/lumra_tray";

void check_menu_id(std::string_view id) {
  auto action = lumra::app::tray_action(id);
  bool listed = false;
  for (const auto& entry : lumra::app::tray_menu(false))
    if (entry.kind != wv::TrayMenuEntry::Kind::Separator && entry.id == id) listed = true;
  if (listed == (action == lumra::app::TrayAction::None)) __builtin_trap();
}

void check_message(const std::uint8_t* data, std::size_t size) {
  GDBusMessage* message = g_dbus_message_new_from_blob(
      const_cast<guchar*>(data), size, G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, nullptr);
  if (message == nullptr) return;
  auto event = wv::tray_activation(message, kPath);
  if (event) {
    if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
        g_strcmp0(g_dbus_message_get_path(message), kPath.data()) != 0 ||
        g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0)
      __builtin_trap();
    std::string_view member = g_dbus_message_get_member(message);
    bool left = member == "Activate";
    if (left != (event->button == wv::TrayIconEvent::Button::Left) || !event->released)
      __builtin_trap();
    GVariant* body = g_dbus_message_get_body(message);
    gint32 x = 0, y = 0;
    if (body != nullptr && g_variant_is_of_type(body, G_VARIANT_TYPE("(ii)")))
      g_variant_get(body, "(ii)", &x, &y);
    if (event->x != x || event->y != y) __builtin_trap();
  }
  g_object_unref(message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_menu_id(text);
  // A D-Bus message blob starts with its byte-order mark; other inputs are ids only.
  if (size >= 16 && (data[0] == 'l' || data[0] == 'B')) check_message(data, size);
  return 0;
}
