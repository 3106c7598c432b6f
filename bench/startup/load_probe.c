/* Preloaded into both sides of the start-up benchmark (LD_PRELOAD), so that the shipped
 * program is measured as it is: for each load of the first web view that loads a page it
 * writes "started <CLOCK_MONOTONIC nanoseconds> <URI>" as the load starts and
 * "loaded <CLOCK_MONOTONIC nanoseconds> <URI>" once it is complete, on standard error.
 *
 * It wraps webkit_web_view_load_uri and reaches WebKit and GLib only through the symbols the
 * process has already loaded, so it pulls in no library of its own; it also takes itself out
 * of the environment at once, so that the web processes and helper programs started later
 * run without it. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <webkit2/webkit2.h>

typedef void (*load_uri_fn)(WebKitWebView*, const gchar*);
typedef gulong (*connect_fn)(gpointer, const gchar*, GCallback, gpointer, GClosureNotify,
                             GConnectFlags);
typedef const gchar* (*get_uri_fn)(WebKitWebView*);

static int watching;

__attribute__((constructor)) static void leave_the_environment(void) {
  unsetenv("LD_PRELOAD");
}

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_STARTED && event != WEBKIT_LOAD_FINISHED) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  static get_uri_fn get_uri;
  if (!get_uri) get_uri = (get_uri_fn)dlsym(RTLD_DEFAULT, "webkit_web_view_get_uri");
  const gchar* uri = get_uri ? get_uri(view) : NULL;
  fprintf(stderr, "%s %lld %s\n", event == WEBKIT_LOAD_STARTED ? "started" : "loaded",
          (long long)now.tv_sec * 1000000000LL + now.tv_nsec, uri ? uri : "-");
  fflush(stderr);
}

void webkit_web_view_load_uri(WebKitWebView* view, const gchar* uri) {
  static load_uri_fn real;
  if (!real) real = (load_uri_fn)dlsym(RTLD_NEXT, "webkit_web_view_load_uri");
  if (!watching) {
    watching = 1;
    connect_fn connect = (connect_fn)dlsym(RTLD_DEFAULT, "g_signal_connect_data");
    if (connect) connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL, NULL, 0);
  }
  if (real) real(view, uri);
}
