// The program's side of the start-up benchmark: the whole start-up of lumra (lumra::app::run),
// with one observer that writes "loaded <CLOCK_MONOTONIC nanoseconds>" on standard output at the
// first complete page load of any web view, which at start is the main window's start page:
// the same line, taken at the same signal, as the bare window's.
#include <webkit2/webkit2.h>

#include <cstdio>
#include <ctime>

#include "app/run.h"

namespace {
gboolean on_load_changed(GSignalInvocationHint*, guint n_values, const GValue* values, gpointer) {
  if (n_values < 2 || g_value_get_enum(&values[1]) != WEBKIT_LOAD_FINISHED) return TRUE;
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  std::printf("loaded %lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
  std::fflush(stdout);
  return FALSE;  // once is enough: removes the hook
}
}  // namespace

int main(int argc, char** argv) {
  gpointer web_view_class = g_type_class_ref(WEBKIT_TYPE_WEB_VIEW);
  g_signal_add_emission_hook(g_signal_lookup("load-changed", WEBKIT_TYPE_WEB_VIEW), 0,
                             on_load_changed, nullptr, nullptr);
  int status = lumra::app::run(argc, argv);
  g_type_class_unref(web_view_class);
  return status;
}
