#include "web/detail/application_type.h"

#include <gdk/gdkx.h>

namespace wv {
namespace {

// The start-up identifier of this launch.
std::string& launch_startup_id() {
  static std::string id;
  return id;
}

struct WvApplication {
  GApplication parent;
  bool startup_id_set;  // the display carries the identifier of a hand-over
};
struct WvApplicationClass {
  GApplicationClass parent_class;
};
G_DEFINE_TYPE(WvApplication, wv_application, G_TYPE_APPLICATION)

const char* startup_id_of(GVariant* platform_data) {
  const char* id = nullptr;
  if (platform_data) g_variant_lookup(platform_data, "desktop-startup-id", "&s", &id);
  return id;
}

// A second launch: its start-up identifier goes with its arguments.
void add_platform_data(GApplication* application, GVariantBuilder* builder) {
  G_APPLICATION_CLASS(wv_application_parent_class)->add_platform_data(application, builder);
  const std::string& id = launch_startup_id();
  if (!id.empty())
    g_variant_builder_add(builder, "{sv}", "desktop-startup-id", g_variant_new_string(id.c_str()));
}

// Before a launch's arguments are handled: the windows it shows or raises belong to its
// launch, so the window manager lets them take the focus.
void before_emit(GApplication* application, GVariant* platform_data) {
  G_APPLICATION_CLASS(wv_application_parent_class)->before_emit(application, platform_data);
  auto* self = reinterpret_cast<WvApplication*>(application);
  const char* id = startup_id_of(platform_data);
  GdkDisplay* display = gdk_display_get_default();
  if ((id || self->startup_id_set) && display && GDK_IS_X11_DISPLAY(display)) {
    gdk_x11_display_set_startup_notification_id(display, id);
    self->startup_id_set = id != nullptr;
  }
}

// After: the launch is over, and the desktop's busy cursor for it ends.
void after_emit(GApplication* application, GVariant* platform_data) {
  if (const char* id = startup_id_of(platform_data)) {
    if (GdkDisplay* display = gdk_display_get_default())
      gdk_display_notify_startup_complete(display, id);
  }
  G_APPLICATION_CLASS(wv_application_parent_class)->after_emit(application, platform_data);
}

void wv_application_init(WvApplication* self) {
  self->startup_id_set = false;
}

void wv_application_class_init(WvApplicationClass* type) {
  GApplicationClass* application = G_APPLICATION_CLASS(type);
  application->add_platform_data = add_platform_data;
  application->before_emit = before_emit;
  application->after_emit = after_emit;
}

}  // namespace

void keep_launch_startup_id() {
  if (const char* id = g_getenv("DESKTOP_STARTUP_ID");
      id && *id && g_utf8_validate(id, -1, nullptr))
    launch_startup_id() = id;
}

GApplication* new_application(const std::string& identifier) {
  return G_APPLICATION(g_object_new(wv_application_get_type(), "application-id", identifier.c_str(),
                                    "flags", G_APPLICATION_HANDLES_COMMAND_LINE, nullptr));
}

}  // namespace wv
