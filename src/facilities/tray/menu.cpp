// The tray's menu, built with GTK and exported by the indicator library over dbusmenu.
#include "facilities/tray/parts.h"

namespace wv::tray {
namespace {

// What an entry's activation reaches.
struct ItemData {
  // Holds Shared alive for as long as this closure data exists, even after the tray is gone.
  std::shared_ptr<Shared> shared;
  std::string id;
};

}  // namespace

std::expected<void, std::string> Menu::build(const std::vector<TrayMenuEntry>& entries,
                                             const std::shared_ptr<Shared>& shared) {
  // The floating reference is sunk so menu_ holds a full reference of its own until ~Menu destroys
  // the widget.
  menu_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  accel_group_.reset(gtk_accel_group_new());
  for (const auto& entry : entries) {
    GtkWidget* widget = nullptr;
    // Separators get no id, no handler and no items_ entry, so set_checked and is_checked can
    // never reach them.
    if (entry.kind == TrayMenuEntry::Kind::Separator) {
      widget = gtk_separator_menu_item_new();
      gtk_widget_show(widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), widget);
      continue;
    }
    // Returning here leaves the entries already appended in the menu, which is the partly built
    // state build's header warns of.
    if (entry.id.empty()) return std::unexpected("a tray menu entry has no id");
    if (items_.contains(entry.id)) {
      return std::unexpected("the tray menu has two entries with the id \"" + entry.id + "\"");
    }
    bool check = entry.kind == TrayMenuEntry::Kind::Check;
    if (check) {
      widget = gtk_check_menu_item_new_with_label(entry.label.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
    } else {
      widget = gtk_menu_item_new_with_label(entry.label.c_str());
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_.get()), widget);
    gtk_widget_set_sensitive(widget, entry.enabled);
    gtk_widget_show(widget);
    if (!entry.accelerator.empty()) {
      auto accel = parse_accelerator(entry.accelerator);
      if (!accel) return std::unexpected("tray menu entry \"" + entry.id + "\": " + accel.error());
      gtk_widget_add_accelerator(widget, "activate", accel_group_.get(), accel->first,
                                 static_cast<GdkModifierType>(accel->second), GTK_ACCEL_VISIBLE);
    }
    // The destroy notify frees the ItemData when the handler is disconnected or the widget is
    // finalized.
    gulong handler = g_signal_connect_data(
        widget, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
          // The menu exporter activates disabled entries too when asked over the bus.
          if (!gtk_widget_is_sensitive(GTK_WIDGET(menu_item))) return;
          auto* item = static_cast<ItemData*>(data);
          // Both values are copied first, because the handler may destroy the tray and with it
          // this ItemData.
          auto shared = item->shared;  // the tray may go away inside the handler
          std::string id = item->id;
          if (shared->alive && shared->on_menu) {
            auto handler = shared->on_menu;
            handler(id);
          }
        }),
        new ItemData{shared, entry.id},
        [](gpointer data, GClosure*) { delete static_cast<ItemData*>(data); },
        static_cast<GConnectFlags>(0));
    // The handler id is kept so set_checked can block it while it changes the check state.
    items_.emplace(entry.id, Item{widget, handler, check});
  }
  return {};
}

Menu::~Menu() {
  if (menu_) gtk_widget_destroy(menu_.get());
}

GtkMenu* Menu::gtk_menu() const {
  return GTK_MENU(menu_.get());
}

std::expected<void, std::string> Menu::set_checked(std::string_view id, bool checked) {
  auto it = items_.find(id);
  // An unknown id and an id of a plain or separator entry give the same error.
  if (it == items_.end() || !it->second.check) {
    return std::unexpected("the tray menu has no check entry \"" + std::string(id) + "\"");
  }
  GtkWidget* widget = it->second.widget;
  // Blocked so that setting the state here is not reported to on_menu as if the user had chosen
  // the entry.
  g_signal_handler_block(widget, it->second.handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
  g_signal_handler_unblock(widget, it->second.handler);
  return {};
}

std::expected<bool, std::string> Menu::is_checked(std::string_view id) const {
  auto it = items_.find(id);
  if (it == items_.end() || !it->second.check) {
    return std::unexpected("the tray menu has no check entry \"" + std::string(id) + "\"");
  }
  return static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->second.widget)));
}

}  // namespace wv::tray
