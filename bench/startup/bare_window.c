/* The baseline of the start-up benchmark: a bare GtkWindow with a WebKitWebView, nothing else,
 * showing the start page from a custom scheme served out of a folder (the shell/ sources).
 * It runs until it is stopped; its loads are seen by the preloaded observer (load_probe.c), as
 * on the program's side.
 *
 * Given a URL and a certificate file as well, it shows that page instead, trusting the
 * certificate for the URL's host, and loads it again once the first load is complete: the
 * floor of a signed-in start, whose web client loads, takes its records and reloads.
 *
 *   bench_startup_bare <folder with index.html> [<https URL> <certificate file>]
 */
#include <stdio.h>
#include <string.h>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* root_dir;

static const char* media_type(const char* path) {
  static const struct {
    const char* ext;
    const char* type;
  } kinds[] = {{".html", "text/html"},        {".css", "text/css"},      {".js", "text/javascript"},
               {".json", "application/json"}, {".svg", "image/svg+xml"}, {".png", "image/png"},
               {".woff2", "font/woff2"}};
  const char* dot = strrchr(path, '.');
  for (size_t i = 0; dot && i < G_N_ELEMENTS(kinds); i++) {
    if (strcmp(dot, kinds[i].ext) == 0) return kinds[i].type;
  }
  return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer user_data) {
  (void)user_data;
  const char* path = webkit_uri_scheme_request_get_path(request);
  gchar* contents = NULL;
  gsize length = 0;
  gchar* file = (path && !strstr(path, "..")) ? g_build_filename(root_dir, path, NULL) : NULL;
  if (!file || !g_file_get_contents(file, &contents, &length, NULL)) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    g_free(file);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(contents, (gssize)length, g_free);
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, media_type(file));
  g_object_unref(stream);
  g_free(file);
}

static void reload_once(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  g_signal_handlers_disconnect_by_func(view, reload_once, NULL);
  webkit_web_view_reload(view);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2 && argc != 4) {
    fprintf(stderr, "usage: %s <folder with index.html> [<https URL> <certificate file>]\n",
            argv[0]);
    return 2;
  }
  root_dir = argv[1];
  const char* url = argc == 4 ? argv[2] : "app://localhost/index.html";

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", serve, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "app");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 440, 900);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* view = webkit_web_view_new_with_context(context);
  if (argc == 4) {
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(argv[3], NULL);
    GUri* parsed = g_uri_parse(url, G_URI_FLAGS_NONE, NULL);
    if (!certificate || !parsed) {
      fprintf(stderr, "cannot read %s or %s\n", argv[3], url);
      return 2;
    }
    webkit_web_context_allow_tls_certificate_for_host(context, certificate, g_uri_get_host(parsed));
    g_object_unref(certificate);
    g_uri_unref(parsed);
    g_signal_connect(view, "load-changed", G_CALLBACK(reload_once), NULL);
  }
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
