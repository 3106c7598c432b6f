// The tray's parts, one job each: the application-indicator library opened at run time
// (indicator.cpp), the menu (menu.cpp) and the answer to the icon's activation calls on the
// session bus (activation.cpp); accelerator texts are read in accelerator.cpp. Tray
// (facilities/tray.cpp) puts them together. Main thread only, but for load_indicator.
#pragma once

#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "facilities/tray.h"
#include "web/glib_ptr.h"
#include "base/library.h"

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

namespace wv::tray {

#define WV_INDICATOR_FUNCTIONS(F)               \
  F(create, app_indicator_new)                  \
  F(set_status, app_indicator_set_status)       \
  F(set_menu, app_indicator_set_menu)           \
  F(set_title, app_indicator_set_title)         \
  F(set_label, app_indicator_set_label)         \
  F(set_icon_full, app_indicator_set_icon_full) \
  F(set_icon_theme_path, app_indicator_set_icon_theme_path)

struct IndicatorApi {
  LUMRA_LIBRARY_FUNCTIONS(WV_INDICATOR_FUNCTIONS)
};

inline constexpr int kCategoryApplicationStatus = 0;
inline constexpr int kStatusActive = 1;

// The functions of the first of the libraries that opens and has them all. Any thread; a
// library once loaded stays loaded and is found again.
std::expected<const IndicatorApi*, std::string> load_indicator(
    const std::vector<std::string>& libraries);

// What callbacks from the menu and from the bus reach; outlives the tray while a
// callback is queued.
struct Shared {
  std::atomic<bool> alive{true};
  std::function<void(const std::string&)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
};

// The tray's menu: its entries, each chosen one reported to Shared::on_menu.
class Menu {
 public:
  Menu() = default;
  ~Menu();
  Menu(const Menu&) = delete;
  Menu& operator=(const Menu&) = delete;

  // Builds the entries. On a failure the menu may be partly built.
  std::expected<void, std::string> build(const std::vector<TrayMenuEntry>& entries,
                                         const std::shared_ptr<Shared>& shared);
  GtkMenu* gtk_menu() const;
  std::expected<void, std::string> set_checked(std::string_view id, bool checked);
  std::expected<bool, std::string> is_checked(std::string_view id) const;

 private:
  struct Item {
    GtkWidget* widget;
    gulong handler;
    bool check;
  };
  GlibPtr<GtkAccelGroup> accel_group_;
  GlibPtr<GtkWidget> menu_;  // destroyed by ~Menu, then given up before the accelerators
  std::map<std::string, Item, std::less<>> items_;
};

// Answers the activation calls of the item with this id (see Tray::create), reporting them to
// Shared::on_icon: a filter on the session bus connection, from start() until the watch is
// destroyed. Without a session bus it does nothing.
class ActivationWatch {
 public:
  ActivationWatch() = default;
  ~ActivationWatch();
  ActivationWatch(const ActivationWatch&) = delete;
  ActivationWatch& operator=(const ActivationWatch&) = delete;

  void start(const std::shared_ptr<Shared>& shared, const std::string& id);

 private:
  GlibPtr<GDBusConnection> bus_;
  guint filter_id_ = 0;
};

}  // namespace wv::tray
