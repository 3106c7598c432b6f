#include "facilities/tray.h"

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "base/files.h"
#include "base/library.h"
#include "base/text.h"
#include "web/main_thread.h"
#include "web/runtime_dir.h"

// The indicator library's C interface (its objects are GObjects); its header is not included,
// as the library is opened at run time and may be missing.
extern "C" {
void* app_indicator_new(const char* id, const char* icon_name, int category);
void app_indicator_set_status(void* self, int status);
void app_indicator_set_menu(void* self, GtkMenu* menu);
void app_indicator_set_title(void* self, const char* title);
void app_indicator_set_label(void* self, const char* label, const char* guide);
void app_indicator_set_icon_full(void* self, const char* icon_name, const char* description);
void app_indicator_set_icon_theme_path(void* self, const char* path);
}

namespace wv {

namespace fs = std::filesystem;

namespace {

#define LUMRA_INDICATOR_FUNCTIONS(F)            \
  F(create, app_indicator_new)                  \
  F(set_status, app_indicator_set_status)       \
  F(set_menu, app_indicator_set_menu)           \
  F(set_title, app_indicator_set_title)         \
  F(set_label, app_indicator_set_label)         \
  F(set_icon_full, app_indicator_set_icon_full) \
  F(set_icon_theme_path, app_indicator_set_icon_theme_path)

struct IndicatorApi {
  LUMRA_LIBRARY_FUNCTIONS(LUMRA_INDICATOR_FUNCTIONS)
};

constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

std::expected<const IndicatorApi*, std::string> load_api(const std::vector<std::string>& names) {
  // Never unloaded (its types stay), and never destroyed: a preload on a thread of its own
  // may still be loading as the process exits and runs its static destructors.
  static auto* mutex = new std::mutex;
  static auto* loaded = new std::map<std::string, IndicatorApi>;
  std::lock_guard lock(*mutex);
  std::string tried;
  for (const auto& name : names) {
    if (auto it = loaded->find(name); it != loaded->end()) return &it->second;
    auto so = base::open_library(name);
    if (!so) {
      tried += (tried.empty() ? "" : "; ") + so.error();
      continue;
    }
    auto api = so->functions<IndicatorApi>();
    if (!api) {
      tried += (tried.empty() ? "" : "; ") + api.error();
      so->close();
      continue;
    }
    return &loaded->emplace(name, *api).first->second;
  }
  return std::unexpected("no application-indicator library could be loaded (" + tried + ")");
}

bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

unsigned key_value(std::string_view token) {
  static const std::map<std::string, unsigned> named{
      {"space", GDK_KEY_space},
      {"tab", GDK_KEY_Tab},
      {"enter", GDK_KEY_Return},
      {"return", GDK_KEY_Return},
      {"escape", GDK_KEY_Escape},
      {"esc", GDK_KEY_Escape},
      {"backspace", GDK_KEY_BackSpace},
      {"delete", GDK_KEY_Delete},
      {"del", GDK_KEY_Delete},
      {"insert", GDK_KEY_Insert},
      {"home", GDK_KEY_Home},
      {"end", GDK_KEY_End},
      {"pageup", GDK_KEY_Page_Up},
      {"pagedown", GDK_KEY_Page_Down},
      {"up", GDK_KEY_Up},
      {"down", GDK_KEY_Down},
      {"left", GDK_KEY_Left},
      {"right", GDK_KEY_Right},
      {"arrowup", GDK_KEY_Up},
      {"arrowdown", GDK_KEY_Down},
      {"arrowleft", GDK_KEY_Left},
      {"arrowright", GDK_KEY_Right},
      {"plus", GDK_KEY_plus},
      {"minus", GDK_KEY_minus},
  };
  std::string name = base::lower(token);
  if (auto it = named.find(name); it != named.end()) return it->second;
  if (name.size() >= 2 && name[0] == 'f' &&
      name.find_first_not_of("0123456789", 1) == std::string::npos && name.size() <= 3) {
    int n = std::stoi(name.substr(1));
    if (n >= 1 && n <= 24) return GDK_KEY_F1 + static_cast<unsigned>(n - 1);
  }
  if (g_utf8_validate(token.data(), static_cast<gssize>(token.size()), nullptr) &&
      g_utf8_strlen(token.data(), static_cast<gssize>(token.size())) == 1) {
    return gdk_unicode_to_keyval(g_unichar_tolower(g_utf8_get_char(token.data())));
  }
  std::string exact(token);
  unsigned value = gdk_keyval_from_name(exact.c_str());
  return value == GDK_KEY_VoidSymbol ? 0 : value;
}

}  // namespace

std::expected<std::pair<unsigned, unsigned>, std::string> parse_accelerator(std::string_view text) {
  unsigned mods = 0;
  unsigned key = 0;
  size_t start = 0;
  while (start <= text.size()) {
    size_t plus = text.find('+', start);
    std::string_view token =
        text.substr(start, plus == std::string_view::npos ? text.npos : plus - start);
    start = plus == std::string_view::npos ? text.size() + 1 : plus + 1;
    std::string name = base::lower(token);
    if (name.empty()) return std::unexpected("\"" + std::string(text) + "\" is not an accelerator");
    if (key != 0) {
      return std::unexpected("\"" + std::string(text) + "\": the key must come last");
    }
    if (name == "cmdorctrl" || name == "commandorcontrol" || name == "ctrl" || name == "control") {
      mods |= GDK_CONTROL_MASK;
    } else if (name == "shift") {
      mods |= GDK_SHIFT_MASK;
    } else if (name == "alt" || name == "option") {
      mods |= GDK_MOD1_MASK;
    } else if (name == "cmd" || name == "command" || name == "super" || name == "meta") {
      mods |= GDK_SUPER_MASK;
    } else {
      key = key_value(token);
      if (key == 0) {
        return std::unexpected("\"" + std::string(text) + "\": unknown key \"" +
                               std::string(token) + "\"");
      }
    }
  }
  if (key == 0) return std::unexpected("\"" + std::string(text) + "\" names no key");
  return std::pair{key, mods};
}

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

namespace {

// What callbacks from the menu and from the bus reach; outlives the tray while a
// callback is queued.
struct Shared {
  std::atomic<bool> alive{true};
  std::function<void(const std::string&)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

struct ItemData {
  std::shared_ptr<Shared> shared;
  std::string id;
};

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
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(connection, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr,
                                   nullptr);
    g_object_unref(reply);
    g_object_unref(message);
    return nullptr;
  }
  return message;
}

void add_icon_search_path(const fs::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  gchar** paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count; ++i) present = present || dir == paths[i];
  g_strfreev(paths);
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

}  // namespace

struct Tray::Impl {
  const IndicatorApi* api = nullptr;
  std::string id;
  fs::path icon_dir;
  fs::path icon_file;
  unsigned icon_serial = 0;
  std::string tooltip;
  GObject* indicator = nullptr;
  GtkWidget* menu = nullptr;
  GtkAccelGroup* accel_group = nullptr;
  struct Item {
    GtkWidget* widget;
    gulong handler;
    bool check;
  };
  std::map<std::string, Item, std::less<>> items;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  GDBusConnection* bus = nullptr;
  guint filter_id = 0;

  std::expected<fs::path, std::string> write_icon(const TrayImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() !=
            static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4) {
      return std::unexpected("the tray icon's pixels don't match its size");
    }
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                 image.height, image.width * 4, nullptr, nullptr);
    gchar* png = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    bool saved = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string text = std::string("the tray icon can't be encoded: ") + error->message;
      g_error_free(error);
      return std::unexpected(text);
    }
    if (auto made = base::make_private_dir(icon_dir, {.own_folder_only = true}); !made) {
      g_free(png);
      return std::unexpected(made.error().text());
    }
    fs::path file = icon_dir / (id + "-" + std::to_string(++icon_serial) + ".png");
    auto written = base::write_file_atomic(file, std::string_view(png, size), 0600);
    g_free(png);
    if (!written) return std::unexpected(written.error().text());
    return file;
  }

  std::expected<void, std::string> build_menu(const std::vector<TrayMenuEntry>& entries) {
    menu = gtk_menu_new();
    g_object_ref_sink(menu);
    accel_group = gtk_accel_group_new();
    for (const auto& entry : entries) {
      GtkWidget* widget = nullptr;
      if (entry.kind == TrayMenuEntry::Kind::Separator) {
        widget = gtk_separator_menu_item_new();
        gtk_widget_show(widget);
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
        continue;
      }
      if (entry.id.empty()) return std::unexpected("a tray menu entry has no id");
      if (items.contains(entry.id)) {
        return std::unexpected("the tray menu has two entries with the id \"" + entry.id + "\"");
      }
      bool check = entry.kind == TrayMenuEntry::Kind::Check;
      if (check) {
        widget = gtk_check_menu_item_new_with_label(entry.label.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), entry.checked);
      } else {
        widget = gtk_menu_item_new_with_label(entry.label.c_str());
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
      gtk_widget_set_sensitive(widget, entry.enabled);
      gtk_widget_show(widget);
      if (!entry.accelerator.empty()) {
        auto accel = parse_accelerator(entry.accelerator);
        if (!accel)
          return std::unexpected("tray menu entry \"" + entry.id + "\": " + accel.error());
        gtk_widget_add_accelerator(widget, "activate", accel_group, accel->first,
                                   static_cast<GdkModifierType>(accel->second), GTK_ACCEL_VISIBLE);
      }
      gulong handler = g_signal_connect_data(
          widget, "activate", G_CALLBACK(+[](GtkMenuItem* menu_item, gpointer data) {
            // The menu exporter activates disabled entries too when asked over the bus.
            if (!gtk_widget_is_sensitive(GTK_WIDGET(menu_item))) return;
            auto* item = static_cast<ItemData*>(data);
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
      items.emplace(entry.id, Item{widget, handler, check});
    }
    return {};
  }

  void watch_activation() {
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return;
    std::string path = "/org/ayatana/NotificationItem/" + id;
    for (auto& c : path) c = c == '-' ? '_' : c;
    auto* data = new FilterData{shared, path};
    handed_over(data);
    filter_id = g_dbus_connection_add_filter(
        bus, activation_filter, data, [](gpointer data) { delete static_cast<FilterData*>(data); });
  }

  ~Impl() {
    shared->alive = false;
    if (bus != nullptr) {
      if (filter_id != 0) g_dbus_connection_remove_filter(bus, filter_id);
      g_object_unref(bus);
    }
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) {
      gtk_widget_destroy(menu);
      g_object_unref(menu);
    }
    if (accel_group != nullptr) g_object_unref(accel_group);
    if (!icon_file.empty()) unlink(icon_file.c_str());
  }
};

void Tray::preload(const std::vector<std::string>& libraries) {
  (void)load_api(libraries);
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TrayOptions options) {
  WV_ASSERT_MAIN();
  if (!valid_id(options.id)) {
    return std::unexpected("a tray id is made of letters, digits, '-' and '_'");
  }
  auto api = load_api(options.libraries);
  if (!api) return std::unexpected(api.error());

  auto impl = std::make_unique<Impl>();
  impl->api = *api;
  impl->id = options.id;
  impl->icon_dir = runtime_dir() / options.id;
  impl->tooltip = options.tooltip;
  impl->shared->on_menu = std::move(options.on_menu);
  impl->shared->on_icon = std::move(options.on_icon);

  auto icon = impl->write_icon(options.icon);
  if (!icon) return std::unexpected(icon.error());
  impl->icon_file = *icon;
  if (auto built = impl->build_menu(options.menu); !built) return std::unexpected(built.error());

  // Without a tray host the library falls back to a status icon, and its search for the
  // icon directory in GTK's icon search path reads past the end of that path when the
  // directory is missing from it: put the directory there first.
  add_icon_search_path(impl->icon_dir);
  // That status icon comes about 100 ms after the indicator, at about the time a first
  // page's web process is ready to load, and its first look into the icon theme reads the
  // theme's folders: some milliseconds of the main loop. Read them now, while that process
  // is still starting.
  (void)gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon->stem().c_str());
  impl->watch_activation();
  void* indicator =
      impl->api->create(options.id.c_str(), icon->stem().c_str(), kCategoryApplicationStatus);
  if (indicator == nullptr) return std::unexpected("the tray icon could not be created");
  impl->indicator = G_OBJECT(indicator);
  impl->api->set_icon_theme_path(indicator, impl->icon_dir.c_str());
  impl->api->set_icon_full(indicator, icon->stem().c_str(), options.tooltip.c_str());
  impl->api->set_title(indicator, options.tooltip.c_str());
  if (options.title) impl->api->set_label(indicator, options.title->c_str(), "");
  impl->api->set_menu(indicator, GTK_MENU(impl->menu));
  impl->api->set_status(indicator, kStatusActive);
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tray::~Tray() = default;

const std::string& Tray::id() const {
  return impl_->id;
}
const fs::path& Tray::icon_dir() const {
  return impl_->icon_dir;
}

void Tray::set_title(const std::optional<std::string>& title) {
  WV_ASSERT_MAIN();
  impl_->api->set_label(impl_->indicator, title ? title->c_str() : "", "");
}

void Tray::set_tooltip(const std::string& tooltip) {
  WV_ASSERT_MAIN();
  impl_->tooltip = tooltip;
  impl_->api->set_title(impl_->indicator, tooltip.c_str());
}

std::expected<void, std::string> Tray::set_icon(const TrayImage& icon) {
  WV_ASSERT_MAIN();
  auto file = impl_->write_icon(icon);
  if (!file) return std::unexpected(file.error());
  impl_->api->set_icon_full(impl_->indicator, file->stem().c_str(), impl_->tooltip.c_str());
  if (!impl_->icon_file.empty()) unlink(impl_->icon_file.c_str());
  impl_->icon_file = *file;
  return {};
}

std::expected<void, std::string> Tray::set_checked(std::string_view id, bool checked) {
  WV_ASSERT_MAIN();
  auto it = impl_->items.find(id);
  if (it == impl_->items.end() || !it->second.check) {
    return std::unexpected("the tray menu has no check entry \"" + std::string(id) + "\"");
  }
  GtkWidget* widget = it->second.widget;
  g_signal_handler_block(widget, it->second.handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
  g_signal_handler_unblock(widget, it->second.handler);
  return {};
}

std::expected<bool, std::string> Tray::is_checked(std::string_view id) const {
  WV_ASSERT_MAIN();
  auto it = impl_->items.find(id);
  if (it == impl_->items.end() || !it->second.check) {
    return std::unexpected("the tray menu has no check entry \"" + std::string(id) + "\"");
  }
  return static_cast<bool>(gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->second.widget)));
}

}  // namespace wv
