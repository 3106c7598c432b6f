// What the page module in each web process and the application say to each other. The
// module gives every frame's page world one function; a call through it reaches the
// application over the page's link (link.h), a socket of its own that the module hands to the
// page's web view as the page starts, and the answer comes back the same way, as do events
// for the page's listeners. The names of the page side are those of src/web/js/page_api.js.
#pragma once

namespace wv::page_module {

// The function a frame's page world gets before any of its scripts run:
// post(callText, settle). callText is the JSON of {"cmd", "args"}; settle later receives
// "v<JSON of the value>" or "e<error message>". A configurable global property that the page
// API takes for itself and deletes.
inline constexpr char kPostFunction[] = "__wv_post";

// Sent by the module to the web view as its page starts: the application's end of the link as
// the message's one file descriptor, with the page's identifier (t).
inline constexpr char kLinkMessage[] = "wv-link";
inline constexpr char kLinkFormat[] = "(t)";

// An answer over the link is "v<JSON of the value>" or "e<error message>". An event carries
// its name and the JSON of its payload; the module hands both to the page API's dispatch
// function, window.__WEBVIEW_INTERNALS__.__dispatch(name, payload), in the top frame.
inline constexpr char kInternalsObject[] = "__WEBVIEW_INTERNALS__";
inline constexpr char kDispatchMethod[] = "__dispatch";

// The file name of the module in the folder WebKit loads it from.
inline constexpr char kFileName[] = "wv-page-module.so";

}  // namespace wv::page_module
