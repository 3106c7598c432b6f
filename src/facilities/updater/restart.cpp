/*
 * Schedules an application restart on the GLib main loop. The delay is clamped to 0..24 hours
 * before it is narrowed to guint. The timeout owns a heap copy of the App, restarts it once, and
 * deletes it through the destroy callback.
 */
#include <algorithm>

#include <glib.h>

#include "facilities/updater.h"
#include "web/app.h"

namespace wv {

void restart_after(const App& app, std::chrono::milliseconds delay) {
  auto ms = static_cast<guint>(std::clamp<long long>(delay.count(), 0, 24LL * 3600 * 1000));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        static_cast<App*>(data)->restart();
        return G_SOURCE_REMOVE;
      },
      new App(app), [](gpointer data) { delete static_cast<App*>(data); });
}

}  // namespace wv
