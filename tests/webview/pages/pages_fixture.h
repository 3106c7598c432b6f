// Shared pieces of the page tests: the shell's files as the local page origin, a scripted
// stand-in for the native commands, the stand-in planner serving the web client, and the
// window options of the main window and the widget windows.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/standin.h"
#include "support/web_fixture.h"
#include "context/asset_store.h"

namespace pages {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The main window's initialisation script as the program embeds it: the session installer,
// a line feed, the bridge with this build's maker domains.
inline std::string init_script() {
  return std::string(lumra::context::main_window_init_script());
}

// A plain local page of the main window, standing in for the start page.
inline const char* kLocalPage = R"(<!doctype html>
<html lang="ar" dir="rtl"><head><meta charset="utf-8"><title>محلي</title></head>
<body><button data-testid="fab" onclick="window.fabClicks = (window.fabClicks || 0) + 1">+</button>
</body></html>)";

// Every file of the program's asset table (the shell's files as built), plus the local
// test page.
inline std::shared_ptr<testsupport::MapAssets> shell_assets() {
  std::map<std::string, std::string> files;
  auto store = lumra::context::AssetStore::embedded_store();
  for (const auto& row : store.rows()) {
    std::string path(row.path);
    files[path] = store.get(path).value_or("");
  }
  files["/test-local.html"] = kLocalPage;
  return std::make_shared<testsupport::MapAssets>(std::move(files));
}

inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The native side as the pages see it: each command answers as the test scripted it, and
// every call and every notification is recorded.
class FakeNative {
 public:
  struct Call {
    std::string command;
    Json args;
    std::string window;
    std::string url;
    int64_t at_ms;
  };
  using Handler = std::function<void(const Json& args, const wv::Responder&)>;

  FakeNative() { answer("fence", nullptr); }

  void on(const std::string& command, Handler handler) {
    std::lock_guard<std::mutex> g(m_);
    handlers_[command] = std::move(handler);
  }
  void answer(const std::string& command, Json value) {
    on(command, [value](const Json&, const wv::Responder& r) { r.resolve(value); });
  }
  void fail(const std::string& command, std::string text) {
    on(command, [text](const Json&, const wv::Responder& r) { r.reject(text); });
  }
  // Calls of this command wait until release().
  void hold(const std::string& command) {
    on(command, [this, command](const Json&, const wv::Responder& r) {
      std::lock_guard<std::mutex> g(m_);
      held_[command].push_back(r);
    });
  }
  void release(const std::string& command, const Json& value) {
    std::vector<wv::Responder> waiting;
    {
      std::lock_guard<std::mutex> g(m_);
      waiting.swap(held_[command]);
    }
    for (auto& r : waiting) r.resolve(value);
  }
  void release_with_error(const std::string& command, const std::string& text) {
    std::vector<wv::Responder> waiting;
    {
      std::lock_guard<std::mutex> g(m_);
      waiting.swap(held_[command]);
    }
    for (auto& r : waiting) r.reject(text);
  }

  // Rejects every call still held. Call it before the application ends: a call that is
  // answered after its window is gone must not outlive the event loop.
  void drop_held() {
    std::map<std::string, std::vector<wv::Responder>> waiting;
    {
      std::lock_guard<std::mutex> g(m_);
      waiting.swap(held_);
    }
    for (auto& [command, list] : waiting)
      for (auto& r : list) r.reject("dropped");
  }

  // For AppSpec::commands.
  bool handle(const wv::CallContext& call, const wv::Responder& r) {
    Handler handler;
    {
      std::lock_guard<std::mutex> g(m_);
      calls_.push_back({call.command, call.args, call.window_label, call.origin.url, now_ms()});
      auto it = handlers_.find(call.command);
      if (it == handlers_.end()) {
        cv_.notify_all();
        return false;
      }
      handler = it->second;
    }
    handler(call.args, r);
    cv_.notify_all();
    return true;
  }

  void notify(const std::string& title, const std::string& body) {
    std::lock_guard<std::mutex> g(m_);
    notes_.emplace_back(title, body);
    cv_.notify_all();
  }

  std::vector<Call> calls(const std::string& command) const {
    std::lock_guard<std::mutex> g(m_);
    std::vector<Call> out;
    for (auto& c : calls_)
      if (c.command == command) out.push_back(c);
    return out;
  }
  size_t count(const std::string& command) const { return calls(command).size(); }
  // Waits until at least n calls of the command have arrived.
  bool wait_calls(const std::string& command, size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, limit, [&] {
      size_t k = 0;
      for (auto& c : calls_) k += c.command == command;
      return k >= n;
    });
  }
  std::vector<std::pair<std::string, std::string>> notes() const {
    std::lock_guard<std::mutex> g(m_);
    return notes_;
  }
  bool wait_notes(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, limit, [&] { return notes_.size() >= n; });
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    calls_.clear();
    notes_.clear();
  }

  // Fences that end "nothing more happened" checks. A page's calls and the answers to them
  // travel in order over one link, and so do the events sent to it.
  //
  // fence: the page calls "fence" and, once answered, calls it again. When the second call
  // has come, every call the page made before has been handled and answered, and every call
  // it made on those answers has come too.
  bool fence(const wv::Window& w) {
    return fence_with(w,
                      "__WEBVIEW__.invoke('fence', {}).then(function () {"
                      " return __WEBVIEW__.invoke('fence', {}); }); null",
                      2);
  }
  // fence_after: the same, started by one of the page's own timers `ms` after now: every timer
  // of the page due before then has run.
  bool fence_after(const wv::Window& w, int ms) {
    return fence_with(w,
                      "setTimeout(function () { __WEBVIEW__.invoke('fence', {}).then(function () {"
                      " return __WEBVIEW__.invoke('fence', {}); }); }, " +
                          std::to_string(ms) + "); null",
                      2);
  }
  // listen_for_fence, then fence_events: an event sent to the window after the ones before
  // it makes the page call "fence", so every event sent before it has been handled.
  bool listen_for_fence(const wv::Window& w) {
    auto r = testsupport::eval(w,
                               "window.__fenceHeard = false; __WEBVIEW__.event.listen('test:fence',"
                               " function () { __WEBVIEW__.invoke('fence', {}); })"
                               ".then(function () { window.__fenceHeard = true; }); null");
    return r && testsupport::wait_for(w, "window.__fenceHeard", "true") == "true";
  }
  bool fence_events(const wv::Window& w) {
    const size_t before = count("fence");
    w.emit("test:fence", nullptr);
    return wait_calls("fence", before + 1);
  }

 private:
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, std::vector<wv::Responder>> held_;
  std::vector<Call> calls_;
  std::vector<std::pair<std::string, std::string>> notes_;

  bool fence_with(const wv::Window& w, const std::string& script, size_t calls) {
    const size_t before = count("fence");
    auto r = testsupport::eval(w, script);
    return r && wait_calls("fence", before + calls);
  }
};

// Drops the held calls when a scenario ends, also when an assertion ends it early.
struct DropHeldAtEnd {
  FakeNative& fake;
  ~DropHeldAtEnd() { fake.drop_held(); }
};

// The stand-in planner serving the web client on a free loopback port, with the build's
// test certificate.
class WebClientServer {
 public:
  WebClientServer() {
    auto started = testsupport::StandInProcess::start();
    if (started)
      server_ = std::move(*started);
    else
      error_ = started.error();
  }
  const std::string& error() const { return error_; }
  const std::string& cert() const { return cert_; }
  std::string origin() const { return server_ ? server_->origin("app.lumra.localhost") : ""; }
  std::string url() const { return origin() + "/"; }
  int port() const { return server_ ? server_->port() : 0; }

 private:
  std::unique_ptr<testsupport::StandInProcess> server_;
  std::string cert_ = std::string(LUMRA_BINARY_DIR) + "/devcerts/cert.pem";
  std::string error_;
};

// The commands the pages may call, and the framework keys they use.
inline std::set<std::string> page_keys() {
  return {"app_version",
          "fence",
          "session_status",
          "open_app",
          "show_offline",
          "sign_out",
          "cloud_snapshot",
          "cloud_apply_local",
          "cloud_today",
          "cloud_toggle_task",
          "focus_set",
          "widget_open",
          "widget_mini",
          "widget_quick_add",
          "widget_tray_title",
          "plugin:event|listen",
          "plugin:event|unlisten",
          "plugin:window|hide",
          "plugin:window|minimize",
          "plugin:window|set_size",
          "plugin:window|start_dragging",
          "plugin:notification|is_permission_granted",
          "plugin:notification|request_permission",
          "plugin:notification|notify"};
}

inline wv::AppSpec page_spec(std::shared_ptr<FakeNative> fake, const std::string& cert = "") {
  wv::AppSpec spec;
  spec.identifier = testsupport::unique_app_id("org.example.pagetest");
  spec.global_scripts = wv::global_page_scripts();
  spec.plugins.push_back(wv::make_event_plugin());
  spec.plugins.push_back(wv::make_window_plugin());
  spec.plugins.push_back(wv::make_webview_plugin());
  spec.plugins.push_back(wv::make_notification_plugin(
      [fake](const std::string& title, const std::string& body) { fake->notify(title, body); }));
  spec.assets = shell_assets();
  spec.guard = std::make_shared<testsupport::SetGuard>(
      page_keys(), std::vector<std::string>{"https://app.lumra.localhost:"});
  spec.commands = [fake](wv::App&, const wv::CallContext& call, const wv::Responder& r) {
    return fake->handle(call, r);
  };
  if (!cert.empty()) {
    spec.extra_cert_file = cert;
    spec.extra_cert_hosts = {"app.lumra.localhost"};
  }
  return spec;
}

inline wv::WindowOptions main_window(const std::string& page) {
  wv::WindowOptions o;
  o.label = "main";
  o.page = page;
  o.title = "لومرا";
  o.width = 480;
  o.height = 640;
  o.init_script = init_script();
  return o;
}

inline wv::WindowOptions widget_window(const std::string& label) {
  wv::WindowOptions o;
  o.label = label;
  o.page = "widgets/" + label + ".html";
  o.title = label;
  o.width = label == "glance" ? 380 : 440;
  o.height = label == "glance" ? 320 : 252;
  o.resizable = false;
  o.decorations = false;
  o.transparent = true;
  return o;
}

// A clock for the widget pages that the test moves (as a window's initialisation script, before
// the page's own): Date.now() and the page's repeating timers follow it, standing still until
// __clock.advance(ms) moves it and runs each repeating timer that falls due, in order.
inline const char* kTestClock = R"((function () {
  var now = Date.now(), timers = [], next = 1;
  Date.now = function () { return now; };
  window.setInterval = function (fn, every) {
    every = Math.max(1, every | 0);
    timers.push({ id: next, fn: fn, every: every, due: now + every });
    return next++;
  };
  window.clearInterval = function (id) {
    timers = timers.filter(function (t) { return t.id !== id; });
  };
  window.__clock = {
    advance: function (ms) {
      var until = now + ms;
      for (;;) {
        var due = null;
        timers.forEach(function (t) {
          if (t.due <= until && (!due || t.due < due.due)) due = t;
        });
        if (!due) break;
        now = due.due;
        due.due += due.every;
        due.fn();
      }
      now = until;
      return now;
    }
  };
})();)";

// Evaluates until the expression gives `expected`; the last answer otherwise.
inline std::string await(const wv::Window& w, const std::string& expr, const std::string& expected,
                         std::chrono::milliseconds limit = 10s) {
  return testsupport::wait_for(w, expr, expected, limit);
}

inline std::string eval(const wv::Window& w, const std::string& expr) {
  auto r = testsupport::eval(w, expr);
  return r ? *r : "error: " + r.error();
}

// The page's own date, as the scripts write it.
inline const char* kYmd =
    "(function(){var d=new Date(),p=function(n){return (n<10?'0':'')+n};"
    "return d.getFullYear()+'-'+p(d.getMonth()+1)+'-'+p(d.getDate());})()";

}  // namespace pages
