/*
 * Serves a custom URI scheme from an AssetSource inside WebKit. register_local_scheme hands
 * on_request its assets and marks the scheme secure and CORS-enabled. Each request's path is
 * looked up in the assets, and finish wraps the body in a memory stream with a status, a content
 * type and a no-cache header.
 */
#include "web/detail/scheme.h"

#include <libsoup/soup.h>

namespace wv {
namespace {

// Holds the assets by shared_ptr, so they stay alive for as long as the scheme can still be asked.
struct SchemeData {
  std::shared_ptr<const AssetSource> assets;
};

void finish(WebKitURISchemeRequest* request, int status, const char* reason, std::string body,
            const std::string& type) {
  // The body moves to the heap so the GBytes can point into it without a copy; the lambda deletes
  // it when the last reference to those bytes drops.
  auto* copy = new std::string(std::move(body));
  gsize size = copy->size();
  GBytes* bytes = g_bytes_new_with_free_func(
      copy->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
  g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so this one can go.
  g_bytes_unref(bytes);
  g_autoptr(WebKitURISchemeResponse) response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, status, reason);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* scheme = static_cast<SchemeData*>(data);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  std::optional<std::string> body;
  // A null path or absent assets leaves body empty and falls through to the 404.
  if (path && scheme->assets) body = scheme->assets->get(path);
  if (!body) {
    finish(request, 404, "Not Found", "Not Found", "text/plain; charset=utf-8");
    return;
  }
  finish(request, 200, "OK", std::move(*body), media_type_for(path));
}

}  // namespace

// Matching is by exact, case-sensitive suffix: "/index.html" gives "text/html; charset=utf-8",
// while "/app.JS" falls through to "application/octet-stream".
std::string media_type_for(std::string_view path) {
  auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
  if (ends(".html") || ends(".htm")) return "text/html; charset=utf-8";
  if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".json")) return "application/json";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".ico")) return "image/x-icon";
  if (ends(".woff2")) return "font/woff2";
  if (ends(".woff")) return "font/woff";
  if (ends(".txt")) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

void register_local_scheme(WebKitWebContext* context, const char* scheme,
                           std::shared_ptr<const AssetSource> assets) {
  auto* data = new SchemeData{std::move(assets)};  // lives as long as the context
  // The destroy notify is nullptr, so data is never freed.
  webkit_web_context_register_uri_scheme(context, scheme, on_request, data, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
}

}  // namespace wv
