/* The floors of the channel benchmark: a bare GtkWindow + WebKitWebView whose page's calls are
 * answered, each with the call's own text, in one of two ways:
 *
 *   message  WebKit's script message handler with reply ("bench"), in the page's own world;
 *   socket   a socket pair of the page's own (socket_extension.c, in the web process), read
 *            by this process's main loop: the least any GTK + WebKit program needs.
 *
 * The page (page/index.html, served from a custom scheme) runs the round trips and sends
 * "report:<JSON>", which is written on standard output before the program exits.
 *
 *   bench_channel_bare message|socket <folder with index.html> <query, e.g. calls=10000>
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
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

/* "report:<JSON>": the page's figures, written out as the program ends. */
static void report(const char* text) {
  printf("%s\n", text + strlen("report:"));
  fflush(stdout);
  gtk_main_quit();
}

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  (void)manager;
  (void)data;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    if (g_str_has_prefix(text, "report:")) {
      report(text);
      g_free(text);
      return TRUE;
    }
    g_free(text);
  }
  webkit_script_message_reply_return_value(reply, value);
  return TRUE;
}

/* The socket floor's side in this process: each call read (its length and its bytes) is
 * written back as it came. */
static GByteArray* socket_in;

static gboolean write_all(int fd, const void* data, size_t size) {
  const char* p = data;
  while (size > 0) {
    ssize_t n = write(fd, p, size);
    if (n < 0) return FALSE;
    p += n;
    size -= (size_t)n;
  }
  return TRUE;
}

static gboolean on_socket_call(int fd, GIOCondition condition, gpointer data) {
  (void)data;
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0 || (condition & (G_IO_HUP | G_IO_ERR))) return G_SOURCE_REMOVE;
  g_byte_array_append(socket_in, (const guint8*)buffer, (guint)n);
  uint32_t size;
  while (socket_in->len >= sizeof size) {
    memcpy(&size, socket_in->data, sizeof size);
    if (socket_in->len < sizeof size + size) break;
    const char* text = (const char*)socket_in->data + sizeof size;
    if (size >= strlen("report:") && strncmp(text, "report:", strlen("report:")) == 0) {
      gchar* line = g_strndup(text, size);
      report(line);
      g_free(line);
    } else {
      write_all(fd, socket_in->data, sizeof size + size);
    }
    g_byte_array_remove_range(socket_in, 0, (guint)(sizeof size + size));
  }
  return G_SOURCE_CONTINUE;
}

static gboolean on_user_message(WebKitWebView* view, WebKitUserMessage* message, gpointer data) {
  (void)view;
  (void)data;
  GUnixFDList* fds = webkit_user_message_get_fd_list(message);
  if (g_strcmp0(webkit_user_message_get_name(message), "bench-link") != 0 || !fds) return FALSE;
  int fd = g_unix_fd_list_get(fds, 0, NULL);
  if (fd >= 0) g_unix_fd_add(fd, G_IO_IN | G_IO_HUP | G_IO_ERR, on_socket_call, NULL);
  return TRUE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  gboolean socket_mode = argc == 4 && strcmp(argv[1], "socket") == 0;
  if (argc != 4 || (!socket_mode && strcmp(argv[1], "message") != 0)) {
    fprintf(stderr, "usage: %s message|socket <folder with index.html> <query>\n", argv[0]);
    return 2;
  }
  root_dir = argv[2];

  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, "app", serve, NULL, NULL);
  webkit_security_manager_register_uri_scheme_as_secure(
      webkit_web_context_get_security_manager(context), "app");

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  if (socket_mode) {
    socket_in = g_byte_array_new();
    webkit_web_context_set_web_extensions_directory(context, BENCH_SOCKET_EXTENSION_DIR);
  } else {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", NULL);
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_message),
                     NULL);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                            "user-content-manager", content, NULL));
  if (socket_mode)
    g_signal_connect(view, "user-message-received", G_CALLBACK(on_user_message), NULL);
  gtk_container_add(GTK_CONTAINER(window), view);
  gchar* url = g_strdup_printf("app://localhost/index.html?%s", argv[3]);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
  g_free(url);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
