// The page module: loaded by WebKit into each web process of the application. It gives the
// page world of every document a function that carries a call to the application, adding what
// the page itself cannot forge: which document made the call, that document's own URL and
// whether it is the top frame's. A function works only while its document is the frame's
// current one, so a document that is being replaced, or has been, can never call with the
// rights of the next. Calls, answers and events travel over a link of each page's own
// (link.h), handed to the application as the page starts: the main loops of the two processes
// read it directly, with no thread of WebKit's between them. An answer goes back to the
// page's own settle function; the application's events go to the listeners of the document
// they were sent to.
//
// Built without sanitizers: the web process that loads it is not instrumented.
#include <sys/socket.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include <gio/gunixfdlist.h>
#include <webkit2/webkit-web-extension.h>

#include "web/detail/page_module/link.h"
#include "web/detail/page_module/protocol.h"
#include "web/glib_ptr.h"

namespace {

using namespace wv::page_module;

// A call's settle function, referenced until the call is answered.
using SettleFunction = wv::GlibPtr<JSCValue>;

// What a document's post function knows of its document: its page and frame, held weakly
// since a script may keep the function after the frame or its page has gone, the number the
// module gave it (top frame only) and its URL as last read from the document itself.
struct DocumentLink {
  GWeakRef page;
  GWeakRef frame;
  std::uint64_t document = 0;
  std::string url;
};

void free_link(gpointer data) {
  auto* link = static_cast<DocumentLink*>(data);
  g_weak_ref_clear(&link->page);
  g_weak_ref_clear(&link->frame);
  delete link;
}

// A world of the module's own, where the page's scripts cannot reach: what the document says
// of itself there cannot be changed by the page.
WebKitScriptWorld* own_world = nullptr;

void settle(JSCValue* settle_function, const char* answer) {
  if (JSCValue* result =
          jsc_value_function_call(settle_function, G_TYPE_STRING, answer, G_TYPE_NONE)) {
    g_object_unref(result);
  }
}

// The page's side of its link, its calls not answered yet (their settle functions by number,
// referenced until answered) and the number of the document its top frame shows. Lives as
// long as the page.
struct PageLink {
  std::unordered_map<std::uint64_t, SettleFunction> pending;
  std::unique_ptr<wv::page_module::Link> link;  // ends before the pending calls are given up
  std::uint64_t next_call = 1;
  std::uint64_t document = 0;  // 0 until the first document starts
};

constexpr char kPageLinkKey[] = "wv-page-link";

PageLink* page_link(WebKitWebPage* page) {
  return static_cast<PageLink*>(g_object_get_data(G_OBJECT(page), kPageLinkKey));
}

// Settles calls with one error, later: the page's scripts do not run inside WebKit's own work.
void settle_later(std::vector<SettleFunction> calls, const char* error) {
  if (calls.empty()) return;
  struct Later {
    std::vector<SettleFunction> calls;
    const char* error;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto* later = static_cast<Later*>(data);
        for (SettleFunction& settle_function : later->calls) {
          settle(settle_function.get(), later->error);
          settle_function.reset();
        }
        return G_SOURCE_REMOVE;
      },
      new Later{std::move(calls), error}, [](gpointer data) { delete static_cast<Later*>(data); });
}

std::vector<SettleFunction> take_pending(PageLink& state) {
  std::vector<SettleFunction> calls;
  calls.reserve(state.pending.size());
  for (auto& [id, settle_function] : state.pending) calls.push_back(std::move(settle_function));
  state.pending.clear();
  return calls;
}

// The URL of the frame's current document as the document itself gives it, read in the
// module's own world; empty when it can't be read.
std::string document_url(WebKitFrame* frame) {
  std::string url;
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, own_world);
  if (!context) return url;
  if (g_autoptr(JSCValue) value = jsc_context_evaluate(context, "document.URL", -1)) {
    if (jsc_value_is_string(value)) {
      g_autofree gchar* text = jsc_value_to_string(value);
      if (text) url = text;
    }
  }
  jsc_context_clear_exception(context);
  return url;
}

// Whether the document that owns `link` is still its frame's current one, seen from the
// calling script's side: the script's global object must be the frame's, and a top document
// must be the one the page last started. Keeps the document's URL current; `url` receives it.
bool document_is_current(DocumentLink& link, WebKitFrame* frame, const PageLink& state,
                         JSCValue* caller, std::string& url) {
  g_autoptr(JSCContext) current = webkit_frame_get_js_context(frame);
  if (!current || current != jsc_value_get_context(caller)) return false;
  if (!webkit_frame_is_main_frame(frame)) return true;
  if (link.document != state.document) return false;
  // While a navigation commits, the frame already names the next document's URL but the old
  // document still runs for a few turns (unload handlers, timers): a frame that names another
  // URL than the document's own has moved on. A same-document navigation changes both.
  const char* frame_url = webkit_frame_get_uri(frame);
  std::string_view named = frame_url ? frame_url : "";
  if (named != link.url) {
    std::string own = document_url(frame);
    if (own != named) return false;
    link.url = std::move(own);
  }
  url = link.url;
  return true;
}

// post(callText, settle), in a document's page world.
void post(const char* text, JSCValue* settle_function, gpointer data) {
  auto* link = static_cast<DocumentLink*>(data);
  if (!JSC_IS_VALUE(settle_function) || !jsc_value_is_function(settle_function)) return;
  if (!text || !g_utf8_validate(text, -1, nullptr)) {
    settle(settle_function, "emalformed call");
    return;
  }
  g_autoptr(WebKitWebPage) page = static_cast<WebKitWebPage*>(g_weak_ref_get(&link->page));
  g_autoptr(WebKitFrame) frame = static_cast<WebKitFrame*>(g_weak_ref_get(&link->frame));
  PageLink* state = page ? page_link(page) : nullptr;
  std::string url;
  if (!page || !frame || !state ||
      !document_is_current(*link, frame, *state, settle_function, url)) {
    settle(settle_function, "ethe page has gone");
  } else if (!state->link->is_open()) {
    settle(settle_function, "ethe call was dropped");
  } else {
    bool top = webkit_frame_is_main_frame(frame);
    if (!top) {
      // A frame inside the page is refused by the application whatever its URL.
      const char* frame_url = webkit_frame_get_uri(frame);
      if (frame_url) url = frame_url;
    }
    if (!g_utf8_validate(url.data(), static_cast<gssize>(url.size()), nullptr)) url.clear();
    std::uint64_t id = state->next_call++;
    bool sent =
        state->link->send(wv::page_module::write_call({id, state->document, top, url, text}));
    if (sent)
      state->pending.emplace(id, SettleFunction(JSC_VALUE(g_object_ref(settle_function))));
    else
      settle(settle_function, "ethe call is too large");
  }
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

// A document's page world starts (a new document, or the first script of the frame): it gets
// its post function before any script of its own runs.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
  std::uint64_t document = 0;
  if (webkit_frame_is_main_frame(frame)) {
    // A new document replaces the page: from now on only it may call. The old one's calls are
    // answered so, and the application told that their answers, should they come, are to go
    // nowhere.
    remember_top_frame(page, frame);
    if (PageLink* state = page_link(page)) {
      document = ++state->document;
      settle_later(take_pending(*state), "ethe page has gone");
      state->link->send(wv::page_module::write_new_document(document));
    }
  }
  g_autoptr(JSCContext) context = webkit_frame_get_js_context_for_script_world(frame, world);
  if (!context) return;
  auto* link = new DocumentLink;
  g_weak_ref_init(&link->page, page);
  g_weak_ref_init(&link->frame, frame);
  link->document = document;
  g_autoptr(JSCValue) function =
      jsc_value_new_function(context, kPostFunction, G_CALLBACK(post), link, free_link, G_TYPE_NONE,
                             2, G_TYPE_STRING, JSC_TYPE_VALUE);
  g_autoptr(JSCValue) global = jsc_context_get_global_object(context);
  jsc_value_object_define_property_data(global, kPostFunction, JSC_VALUE_PROPERTY_CONFIGURABLE,
                                        function);
}

// An event from the application for one document: to its listeners, if that document is
// the one the top frame shows and its page API is there (a page that is still starting has
// none yet). An event for a document that has gone reaches nobody.
void dispatch_event(WebKitWebPage* page, const PageLink& state,
                    const wv::page_module::EventFields& event) {
  if (event.document == 0 || event.document != state.document) return;
  g_autoptr(JSCContext) context = nullptr;
  if (g_autoptr(WebKitFrame) frame = top_frame(page)) context = webkit_frame_get_js_context(frame);
  if (!context) return;
  std::string name(event.name);
  std::string payload(event.payload);
  g_autoptr(JSCValue) internals = jsc_context_get_value(context, kInternalsObject);
  if (jsc_value_is_object(internals)) {
    if (g_autoptr(JSCValue) value = jsc_value_new_from_json(context, payload.c_str())) {
      g_autoptr(JSCValue) result =
          jsc_value_object_invoke_method(internals, kDispatchMethod, G_TYPE_STRING, name.c_str(),
                                         JSC_TYPE_VALUE, value, G_TYPE_NONE);
      (void)result;  // nothing is read from it
    }
  }
  jsc_context_clear_exception(context);
}

void on_link_message(WebKitWebPage* page, PageLink* state, std::string_view message) {
  wv::page_module::AnswerFields answer;
  wv::page_module::EventFields event;
  if (wv::page_module::read_answer(message, answer)) {
    auto it = state->pending.find(answer.id);
    if (it == state->pending.end()) return;  // a call of a document that has gone
    SettleFunction settle_function = std::move(it->second);
    state->pending.erase(it);
    settle(settle_function.get(), std::string(answer.text).c_str());
  } else if (wv::page_module::read_event(message, event)) {
    dispatch_event(page, *state, event);
  }
}

// The page starts: it makes its link and hands the application its end, before any of the
// page's documents can call.
void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
  auto* state = new PageLink;
  state->link = std::make_unique<wv::page_module::Link>(
      fds[0], [page, state](std::string_view message) { on_link_message(page, state, message); },
      [state] { settle_later(take_pending(*state), "ethe call was dropped"); });
  g_object_set_data_full(G_OBJECT(page), kPageLinkKey, state,
                         [](gpointer data) { delete static_cast<PageLink*>(data); });
  // The list takes the descriptor.
  g_autoptr(GUnixFDList) fd_list = g_unix_fd_list_new_from_array(&fds[1], 1);
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new_with_fd_list(
          kLinkMessage, g_variant_new(kLinkFormat, webkit_web_page_get_id(page)), fd_list),
      nullptr, nullptr, nullptr);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  own_world = webkit_script_world_new();
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(on_window_object_cleared), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
