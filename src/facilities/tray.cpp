#include "facilities/tray.h"

#include <unistd.h>

#include <gtk/gtk.h>

#include "facilities/tray/parts.h"
#include "web/glib_ptr.h"
#include "web/main_thread.h"
#include "web/runtime_dir.h"
#include "base/files.h"

namespace wv {

namespace fs = std::filesystem;

namespace {

bool valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!g_ascii_isalnum(c) && c != '-' && c != '_') return false;
  }
  return true;
}

void add_icon_search_path(const fs::path& dir) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (theme == nullptr) return;
  g_auto(GStrv) paths = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &paths, &count);
  bool present = false;
  for (gint i = 0; i < count; ++i) present = present || dir == paths[i];
  if (!present) gtk_icon_theme_append_search_path(theme, dir.c_str());
}

// The icon file the indicator shows, removed once another takes its place or the tray goes.
class IconFile {
 public:
  IconFile() = default;
  ~IconFile() { remove(); }
  IconFile(const IconFile&) = delete;
  IconFile& operator=(const IconFile&) = delete;

  void replace(fs::path file) {
    remove();
    path_ = std::move(file);
  }

 private:
  void remove() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  fs::path path_;
};

}  // namespace

// Its parts are given up in the reverse order of their members: the activation watch first,
// then the indicator, the menu and last the icon file.
struct Tray::Impl {
  const tray::IndicatorApi* api = nullptr;
  std::string id;
  fs::path icon_dir;
  unsigned icon_serial = 0;
  std::string tooltip;
  IconFile icon_file;
  tray::Menu menu;
  GlibPtr<GObject> indicator;
  std::shared_ptr<tray::Shared> shared = std::make_shared<tray::Shared>();
  tray::ActivationWatch activation;

  std::expected<fs::path, std::string> write_icon(const TrayImage& image) {
    if (image.width <= 0 || image.height <= 0 ||
        image.rgba.size() !=
            static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4) {
      return std::unexpected("the tray icon's pixels don't match its size");
    }
    g_autoptr(GdkPixbuf) pixbuf =
        gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                 image.height, image.width * 4, nullptr, nullptr);
    g_autofree gchar* png = nullptr;
    gsize size = 0;
    g_autoptr(GError) error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr))
      return std::unexpected(std::string("the tray icon can't be encoded: ") + error->message);
    if (auto made = base::make_private_dir(icon_dir, {.own_folder_only = true}); !made)
      return std::unexpected(made.error().text());
    fs::path file = icon_dir / (id + "-" + std::to_string(++icon_serial) + ".png");
    auto written = base::write_file_atomic(file, std::string_view(png, size), 0600);
    if (!written) return std::unexpected(written.error().text());
    return file;
  }

  ~Impl() { shared->alive = false; }
};

void Tray::preload(const std::vector<std::string>& libraries) {
  (void)tray::load_indicator(libraries);
}

std::expected<std::unique_ptr<Tray>, std::string> Tray::create(TrayOptions options) {
  WV_ASSERT_MAIN();
  if (!valid_id(options.id)) {
    return std::unexpected("a tray id is made of letters, digits, '-' and '_'");
  }
  auto api = tray::load_indicator(options.libraries);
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
  impl->icon_file.replace(*icon);
  if (auto built = impl->menu.build(options.menu, impl->shared); !built)
    return std::unexpected(built.error());

  // Without a tray host the library falls back to a status icon, and its search for the
  // icon directory in GTK's icon search path reads past the end of that path when the
  // directory is missing from it: put the directory there first.
  add_icon_search_path(impl->icon_dir);
  // That status icon comes about 100 ms after the indicator, at about the time a first
  // page's web process is ready to load, and its first look into the icon theme reads the
  // theme's folders: some milliseconds of the main loop. Read them now, while that process
  // is still starting.
  (void)gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), icon->stem().c_str());
  impl->activation.start(impl->shared, impl->id);
  void* indicator =
      impl->api->create(options.id.c_str(), icon->stem().c_str(), tray::kCategoryApplicationStatus);
  if (indicator == nullptr) return std::unexpected("the tray icon could not be created");
  impl->indicator.reset(G_OBJECT(indicator));
  impl->api->set_icon_theme_path(indicator, impl->icon_dir.c_str());
  impl->api->set_icon_full(indicator, icon->stem().c_str(), options.tooltip.c_str());
  impl->api->set_title(indicator, options.tooltip.c_str());
  if (options.title) impl->api->set_label(indicator, options.title->c_str(), "");
  impl->api->set_menu(indicator, impl->menu.gtk_menu());
  impl->api->set_status(indicator, tray::kStatusActive);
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
  impl_->api->set_label(impl_->indicator.get(), title ? title->c_str() : "", "");
}

void Tray::set_tooltip(const std::string& tooltip) {
  WV_ASSERT_MAIN();
  impl_->tooltip = tooltip;
  impl_->api->set_title(impl_->indicator.get(), tooltip.c_str());
}

std::expected<void, std::string> Tray::set_icon(const TrayImage& icon) {
  WV_ASSERT_MAIN();
  auto file = impl_->write_icon(icon);
  if (!file) return std::unexpected(file.error());
  impl_->api->set_icon_full(impl_->indicator.get(), file->stem().c_str(), impl_->tooltip.c_str());
  impl_->icon_file.replace(*file);
  return {};
}

std::expected<void, std::string> Tray::set_checked(std::string_view id, bool checked) {
  WV_ASSERT_MAIN();
  return impl_->menu.set_checked(id, checked);
}

std::expected<bool, std::string> Tray::is_checked(std::string_view id) const {
  WV_ASSERT_MAIN();
  return impl_->menu.is_checked(id);
}

}  // namespace wv
