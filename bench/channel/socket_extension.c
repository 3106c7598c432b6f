/* The web-process half of the channel benchmark's socket floor: the least any GTK + WebKit
 * program needs to answer a page's call over a socket of its own. As each page starts it makes
 * a socket pair, keeps one end and hands the other to the web view in one user message
 * ("bench-link"). Each document's page world gets post(text, settle): the text goes out as
 * its length and its bytes, the settle function waits in a queue, and each message read back
 * settles the oldest one with its text. No framework, no permission check, no document
 * bookkeeping: the floor under the web-view layer's channel.
 *
 * Loaded by bench_channel_bare in its socket mode
 * (webkit_web_context_set_web_extensions_directory). */
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

typedef struct {
  int fd;
  GQueue waiting; /* settle functions, oldest first */
  GByteArray* in;
} Link;

static Link* page_link; /* the benchmark shows one page */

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

static void post(const char* text, JSCValue* settle, gpointer data) {
  (void)data;
  if (!page_link || !text) return;
  uint32_t size = (uint32_t)strlen(text);
  gchar* message = g_malloc(sizeof size + size); /* one write: one wake-up of the reader */
  memcpy(message, &size, sizeof size);
  memcpy(message + sizeof size, text, size);
  g_queue_push_tail(&page_link->waiting, g_object_ref(settle));
  if (!write_all(page_link->fd, message, sizeof size + size))
    g_object_unref(g_queue_pop_tail(&page_link->waiting));
  g_free(message);
}

static gboolean on_readable(int fd, GIOCondition condition, gpointer data) {
  Link* link = data;
  char buffer[65536];
  ssize_t n = read(fd, buffer, sizeof buffer);
  if (n <= 0 || (condition & (G_IO_HUP | G_IO_ERR))) return G_SOURCE_REMOVE;
  g_byte_array_append(link->in, (const guint8*)buffer, (guint)n);
  uint32_t size;
  while (link->in->len >= sizeof size) {
    memcpy(&size, link->in->data, sizeof size);
    if (link->in->len < sizeof size + size) break;
    gchar* text = g_strndup((const gchar*)link->in->data + sizeof size, size);
    g_byte_array_remove_range(link->in, 0, (guint)(sizeof size + size));
    JSCValue* settle = g_queue_pop_head(&link->waiting);
    if (settle) {
      JSCValue* result = jsc_value_function_call(settle, G_TYPE_STRING, text, G_TYPE_NONE);
      if (result) g_object_unref(result);
      g_object_unref(settle);
    }
    g_free(text);
  }
  return G_SOURCE_CONTINUE;
}

static void on_page_created(WebKitWebExtension* extension, WebKitWebPage* page, gpointer data) {
  (void)extension;
  (void)data;
  int fds[2];
  if (page_link || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  page_link = g_new0(Link, 1);
  page_link->fd = fds[0];
  page_link->in = g_byte_array_new();
  g_queue_init(&page_link->waiting);
  g_unix_fd_add(fds[0], G_IO_IN | G_IO_HUP | G_IO_ERR, on_readable, page_link);
  GUnixFDList* fd_list = g_unix_fd_list_new_from_array(&fds[1], 1); /* takes the descriptor */
  webkit_web_page_send_message_to_view(
      page, webkit_user_message_new_with_fd_list("bench-link", NULL, fd_list), NULL, NULL, NULL);
  g_object_unref(fd_list);
}

static void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page,
                                     WebKitFrame* frame, gpointer data) {
  (void)page;
  (void)data;
  if (!webkit_frame_is_main_frame(frame)) return;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  JSCValue* function = jsc_value_new_function(context, "__bench_post", G_CALLBACK(post), NULL, NULL,
                                              G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE);
  jsc_context_set_value(context, "__bench_post", function);
  g_object_unref(function);
  g_object_unref(context);
}

G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), NULL);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), NULL);
}
