// What the page module in each web process and the application say to each other. The
// module gives every frame's page world one function, and a call through it reaches the
// application as a user message of the frame's page; the answer comes back as its reply.
// Events go the other way, as user messages to the page. The names of the page side are those
// of src/web/js/page_api.js.
#pragma once

namespace wv::page_module {

// The function a frame's page world gets before any of its scripts run:
// post(callText, settle). callText is the JSON of {"cmd", "args"}; settle later receives
// "v<JSON of the value>" or "e<error message>". A configurable global property that the page
// API takes for itself and deletes.
inline constexpr char kPostFunction[] = "__wv_post";

// A call, sent to the web view: (bss) = whether the frame is the top one, the frame's URL,
// the call text. Both of the first are read by the module from the frame itself.
inline constexpr char kCallMessage[] = "wv-call";
inline constexpr char kCallFormat[] = "(bss)";

// The answer, the reply to a call: (s) = "v<JSON>" or "e<error message>".
inline constexpr char kAnswerMessage[] = "wv-answer";
inline constexpr char kAnswerFormat[] = "(s)";

// An event for the page's listeners, sent to the page (no reply): (ss) = the event's name, the
// JSON of its payload. The module hands both to the page API's dispatch function,
// window.__WEBVIEW_INTERNALS__.__dispatch(name, payload), in the top frame.
inline constexpr char kEventMessage[] = "wv-event";
inline constexpr char kEventFormat[] = "(ss)";
inline constexpr char kInternalsObject[] = "__WEBVIEW_INTERNALS__";
inline constexpr char kDispatchMethod[] = "__dispatch";

// The file name of the module in the folder WebKit loads it from.
inline constexpr char kFileName[] = "wv-page-module.so";

}  // namespace wv::page_module
