/* The floor of the channel benchmark: a bare GtkWindow + WebKitWebView whose page talks to a
 * script message handler with reply ("bench") that answers each message with the message
 * itself, in the page's own world. The page (page/index.html, served from a custom scheme)
 * runs the round trips and posts "report:<JSON>", which is written on standard output before
 * the program exits.
 *
 *   bench_channel_bare <folder with index.html> <query, e.g. calls=10000>
 */
#include <gtk/gtk.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* root_dir;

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
  webkit_uri_scheme_request_finish(request, stream, (gint64)length, "text/html");
  g_object_unref(stream);
  g_free(file);
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  (void)manager;
  (void)data;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    if (g_str_has_prefix(text, "report:")) {
      printf("%s\n", text + strlen("report:"));
      fflush(stdout);
      g_free(text);
      gtk_main_quit();
      return TRUE;
    }
    g_free(text);
  }
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 3) {
    fprintf(stderr, "usage: %s <folder with index.html> <query>\n", argv[0]);
    return 2;
  }
  root_dir = argv[1];

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", serve, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "app");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", NULL);
  g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message),
                   NULL);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, NULL));
  gtk_container_add(GTK_CONTAINER(window), view);
  gchar* url = g_strdup_printf("app://localhost/index.html?%s", argv[2]);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  g_free(url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
