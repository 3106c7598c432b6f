// The page module: loaded by WebKit into each web process of the application. It gives the
// page world of every frame a function that carries a call to the application, adding what
// the page itself cannot forge, namely the frame's URL and whether it is the top frame, both
// read from the frame at the moment of the call. The answer goes back to the page's own
// settle function.
//
// Built without sanitizers: the web process that loads it is not instrumented.
#include <webkit2/webkit-web-extension.h>

#include "web/page_module/protocol.h"

namespace {

using namespace wv::page_module;

// What a frame's post function knows of its frame: held weakly, since a script may keep the
// function after the frame or its page has gone.
struct FrameLink {
  GWeakRef page;
  GWeakRef frame;
};

void free_link(gpointer data) {
  auto* link = static_cast<FrameLink*>(data);
  g_weak_ref_clear(&link->page);
  g_weak_ref_clear(&link->frame);
  delete link;
}

void settle(JSCValue* settle_function, const char* answer) {
  if (JSCValue* result =
          jsc_value_function_call(settle_function, G_TYPE_STRING, answer, G_TYPE_NONE)) {
    g_object_unref(result);
  }
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
  JSCValue* settle_function = static_cast<JSCValue*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply =
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  GVariant* answer = reply ? webkit_user_message_get_parameters(reply) : nullptr;
  if (answer && g_variant_is_of_type(answer, G_VARIANT_TYPE("(s)"))) {
    const char* text = nullptr;
    g_variant_get(answer, "(&s)", &text);
    settle(settle_function, text);
  } else {
    settle(settle_function, "ethe call was dropped");
  }
  if (error) g_error_free(error);
  if (reply) g_object_unref(reply);
  g_object_unref(settle_function);
}

// post(callText, settle), in a frame's page world.
void post(const char* text, JSCValue* settle_function, gpointer data) {
  auto* link = static_cast<FrameLink*>(data);
  if (!JSC_IS_VALUE(settle_function) || !jsc_value_is_function(settle_function)) return;
  if (!text || !g_utf8_validate(text, -1, nullptr)) {
    settle(settle_function, "emalformed call");
    return;
  }
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&link->page));
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&link->frame));
  if (!page || !frame) {
    settle(settle_function, "ethe page has gone");
  } else {
    const char* url = webkit_frame_get_uri(frame);
    GVariant* call = g_variant_new(kCallFormat, webkit_frame_is_main_frame(frame),
                                   url && g_utf8_validate(url, -1, nullptr) ? url : "", text);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(kCallMessage, call), nullptr,
                                         on_answer, g_object_ref(settle_function));
  }
  if (frame) g_object_unref(frame);
  if (page) g_object_unref(page);
}

// A frame's page world starts (a new document, or the first script of the frame): it gets
// its post function before any script of its own runs.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  auto* link = new FrameLink;
  g_weak_ref_init(&link->page, page);
  g_weak_ref_init(&link->frame, frame);
  JSCValue* function =
      jsc_value_new_function(context, kPostFunction, G_CALLBACK(post), link, free_link, G_TYPE_NONE,
                             2, G_TYPE_STRING, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, kPostFunction, JSC_VALUE_PROPERTY_CONFIGURABLE,
                                        function);
  g_object_unref(global);
  g_object_unref(function);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
}
