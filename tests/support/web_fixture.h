// Runs a real application of the web-view layer in the test process: the event loop on
// the main thread, the test's scenario on a thread of its own, driving windows through
// their thread-safe handles.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "support/web_eval.h"
#include "facilities/notifications.h"
#include "facilities/page_scripts.h"
#include "web/app.h"
#include "web/plugins.h"

namespace testsupport {

// Assets from a map of path to content.
class MapAssets : public wv::AssetSource {
 public:
  explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<std::string> get(std::string_view path) const override {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::map<std::string, std::string> files_;
};

// Allows every call whose key is in the set, from local pages and pages whose URL begins
// with one of the remote prefixes.
class SetGuard : public wv::CallGuard {
 public:
  SetGuard(std::set<std::string> keys, std::vector<std::string> remote_prefixes = {})
      : keys_(std::move(keys)), remote_(std::move(remote_prefixes)) {}
  std::optional<std::string> refuse(const wv::CallContext& call) const override {
    bool origin_ok = call.origin.local;
    for (auto& p : remote_) origin_ok = origin_ok || call.origin.url.starts_with(p);
    if (origin_ok && keys_.count(call.command)) return std::nullopt;
    return "Command " + call.command + " not allowed by ACL";
  }

 private:
  std::set<std::string> keys_;
  std::vector<std::string> remote_;
};

// A test page whose `record(key, promise)` keeps each recorded call's answer in
// `window.results[key]`, as {ok: value} or {err: text}, also when it comes after the document
// has gone; `body` comes before the script.
inline std::string recording_page(std::string_view body) {
  return std::string(R"(<!doctype html><html><head><meta charset="utf-8"><title>t</title></head>
<body>)") +
         std::string(body) + R"(
<script>
  var results = window.results = {};
  window.record = function (key, promise) {
    promise.then(function (v) { results[key] = {ok: v}; },
                 function (e) { results[key] = {err: String(e)}; });
  };
</script></body></html>)";
}

inline std::string unique_app_id(const char* base) {
  static std::atomic<int> n{0};
  return std::string(base) + ".t" + std::to_string(::getpid()) + "x" + std::to_string(n++);
}

// Builds a spec with the framework's own modules and global scripts.
inline wv::AppSpec base_spec(const char* id_base) {
  wv::AppSpec spec;
  spec.identifier = unique_app_id(id_base);
  spec.global_scripts = wv::global_page_scripts();
  spec.plugins.push_back(wv::make_event_plugin());
  spec.plugins.push_back(wv::make_window_plugin());
  spec.plugins.push_back(wv::make_webview_plugin());
  spec.plugins.push_back(wv::make_notification_plugin(nullptr));
  return spec;
}

// The window most tests use: "main", 400 x 300, showing the local page `page`.
inline wv::WindowOptions test_window(std::string page = "index.html") {
  wv::WindowOptions o;
  o.label = "main";
  o.page = std::move(page);
  o.title = "test";
  o.width = 400;
  o.height = 300;
  return o;
}

// A setup step that opens the test window.
inline wv::Outcome open_test_window(wv::App& app) {
  auto w = app.create_window(test_window());
  if (!w) return std::unexpected(w.error());
  return {};
}

// Runs the application; `scenario` runs on its own thread once the loop is ready, and the
// application exits when it returns. Returns the exit status.
inline int run_app(wv::AppSpec spec, std::function<void(wv::App&)> scenario) {
  auto user_setup = spec.setup;
  spec.setup = [user_setup, scenario](wv::App& app) -> wv::Outcome {
    if (user_setup) {
      auto s = user_setup(app);
      if (!s) return s;
    }
    wv::App handle = app;
    std::thread([handle, scenario]() mutable {
      scenario(handle);
      handle.exit(0);
    }).detach();
    return {};
  };
  char arg0[] = "webview-test";
  char* argv[] = {arg0, nullptr};
  return wv::App::run(std::move(spec), 1, argv);
}

// Evaluates `expr` in the window until it gives `expected` (JSON text) or time runs out;
// gives the last answer.
inline std::string wait_for(const wv::Window& w, const std::string& expr,
                            const std::string& expected,
                            std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  std::string last;
  while (std::chrono::steady_clock::now() < until) {
    auto r = testsupport::eval(w, expr);
    last = r ? *r : "error: " + r.error();
    if (last == expected) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return last;
}

// Waits until the window shows `url` (the initial blank page does not count) and the
// page API is there.
inline bool wait_loaded(const wv::Window& w, const std::string& url,
                        std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  std::string want = nlohmann::json(url + "|complete|function").dump();
  return wait_for(w,
                  "location.href + '|' + document.readyState + '|' + "
                  "(window.__WEBVIEW__ ? typeof window.__WEBVIEW__.invoke : 'none')",
                  want, limit) == want;
}

}  // namespace testsupport
