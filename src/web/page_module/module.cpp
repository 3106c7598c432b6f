// The page module: loaded by WebKit into each web process of the application. It gives the
// page world of every frame a function that carries a call to the application, adding what
// the page itself cannot forge, namely the frame's URL and whether it is the top frame, both
// read from the frame at the moment of the call. The answer goes back to the page's own
// settle function. The module also hands the application's events to the page's listeners.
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
  if (answer && g_variant_is_of_type(answer, G_VARIANT_TYPE(kAnswerFormat))) {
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

// Each page's top frame, as its page world last started: events go to it.
constexpr char kTopFrameKey[] = "wv-top-frame";

void free_weak_ref(gpointer data) {
  auto* ref = static_cast<GWeakRef*>(data);
  g_weak_ref_clear(ref);
  delete ref;
}

void remember_top_frame(WebKitWebPage* page, WebKitFrame* frame) {
  auto* ref = new GWeakRef;
  g_weak_ref_init(ref, frame);
  g_object_set_data_full(G_OBJECT(page), kTopFrameKey, ref, free_weak_ref);
}

WebKitFrame* top_frame(WebKitWebPage* page) {
  auto* ref = static_cast<GWeakRef*>(g_object_get_data(G_OBJECT(page), kTopFrameKey));
  return ref ? static_cast<WebKitFrame*>(g_weak_ref_get(ref)) : nullptr;
}

// A frame's page world starts (a new document, or the first script of the frame): it gets
// its post function before any script of its own runs.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  if (webkit_frame_is_main_frame(frame)) remember_top_frame(page, frame);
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

// An event from the application: to the listeners of the top frame's page, if its page API
// is there (a page that is still starting has none yet).
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), kEventMessage) != 0) return FALSE;
  GVariant* event = webkit_user_message_get_parameters(message);
  if (!event || !g_variant_is_of_type(event, G_VARIANT_TYPE(kEventFormat))) return TRUE;
  const char* name = nullptr;
  const char* payload = nullptr;
  g_variant_get(event, "(&s&s)", &name, &payload);
  WebKitFrame* frame = top_frame(page);
  JSCContext* context = frame ? webkit_frame_get_js_context(frame) : nullptr;
  if (frame) g_object_unref(frame);
  if (!context) return TRUE;
  JSCValue* internals = jsc_context_get_value(context, kInternalsObject);
  if (jsc_value_is_object(internals)) {
    if (JSCValue* value = jsc_value_new_from_json(context, payload)) {
      if (JSCValue* result = jsc_value_object_invoke_method(
              internals, kDispatchMethod, G_TYPE_STRING, name, JSC_TYPE_VALUE, value, G_TYPE_NONE))
        g_object_unref(result);
      g_object_unref(value);
    }
  }
  jsc_context_clear_exception(context);
  g_object_unref(internals);
  g_object_unref(context);
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
