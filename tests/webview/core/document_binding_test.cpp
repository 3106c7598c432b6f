// Calls and events belong to the document that made or may receive them: a page of another
// origin never calls with the rights of the document that replaces it, and a document that
// the guard never let listen receives no event, whatever it hooks.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "support/web_fixture.h"

using testsupport::wait_for;

namespace {

const std::string kPage = testsupport::recording_page("<p>page</p>");

// The page of another origin. It keeps a log of its calls in its own storage, where a later
// page of its origin reads it back: how many it sent, and every answer it got. `mode` says
// when it calls while it leaves for `target`.
const char* kIntruder = R"(<!doctype html><html><head><meta charset="utf-8"><title>i</title></head>
<body><script>
  var params = new URLSearchParams(location.search);
  var mode = params.get('mode'), target = params.get('target');
  var log = {sent: 0, answers: []};
  function save() { localStorage.setItem('log', JSON.stringify(log)); }
  function call() {
    log.sent++;
    save();
    __WEBVIEW__.invoke('echo', {intruder: mode}).then(
      function (v) { log.answers.push('value ' + JSON.stringify(v)); save(); },
      function (e) { log.answers.push('error ' + e); save(); });
  }
  function burst() { for (var i = 0; i < 5; i++) call(); }
  function loop() { call(); setTimeout(loop, 0); }
  save();
  if (mode === 'pagehide') addEventListener('pagehide', burst);
  if (mode === 'visibilitychange') document.addEventListener('visibilitychange', burst);
  setTimeout(function () {
    if (mode === 'back') history.back(); else location.href = target;
    if (mode === 'timers' || mode === 'back') loop();
  }, 0);
</script></body></html>)";

// A page of another origin that hooks the map the page API keeps its listeners in, to catch
// every event that reaches the page.
const char* kEavesdropper =
    R"(<!doctype html><html><head><meta charset="utf-8"><title>e</title></head>
<body><script>
  window.caught = [];
  var get = Map.prototype.get;
  Map.prototype.get = function (key) {
    if (typeof key === 'string') {
      var name = key;
      return new Map([[0, function (e) { caught.push([name, e.payload]); }]]);
    }
    return get.call(this, key);
  };
  window.fence = function () {
    return __WEBVIEW__.invoke('echo', {}).then(function () { return 'answered'; },
                                               function () { return 'refused'; });
  };
</script></body></html>)";

// Calls that reach the handler, by the page that made them.
struct Reached {
  std::mutex m;
  std::vector<nlohmann::json> calls;
  std::vector<nlohmann::json> take() {
    std::lock_guard<std::mutex> g(m);
    return calls;
  }
};

wv::AppSpec spec(const std::shared_ptr<Reached>& reached) {
  auto spec = testsupport::base_spec("org.example.wvdoc");
  spec.assets = std::make_shared<testsupport::MapAssets>(
      std::map<std::string, std::string>{{"/index.html", kPage},
                                         {"/intruder.html", kIntruder},
                                         {"/eavesdropper.html", kEavesdropper},
                                         {"/report.html", "<!doctype html><p>report</p>"}});
  // Local pages and app://granted/ may call; app://intruder is nobody.
  spec.guard =
      std::make_shared<testsupport::SetGuard>(std::set<std::string>{"echo", "plugin:event|listen"},
                                              std::vector<std::string>{"app://granted/"});
  spec.commands = [reached](wv::App&, const wv::CallContext& call, const wv::Responder& r) {
    if (call.command != "echo") return false;
    {
      std::lock_guard<std::mutex> g(reached->m);
      reached->calls.push_back({{"url", call.origin.url}, {"args", call.args}});
    }
    r.resolve(call.args);
    return true;
  };
  spec.setup = testsupport::open_test_window;
  return spec;
}

std::string encode(const std::string& text) {
  gchar* escaped = g_uri_escape_string(text.c_str(), nullptr, TRUE);
  std::string out = escaped;
  g_free(escaped);
  return out;
}

// Marks the document the window shows, then has the window go to `url`.
bool leave_for(const wv::Window& w, const std::string& url) {
  return testsupport::eval(w, "window.left = true").has_value() && w.navigate(url).has_value();
}

// Waits until the window shows a new document at `url` (one that leave_for did not mark)
// with its page API.
bool wait_new_document(const wv::Window& w, const std::string& url) {
  std::string want = nlohmann::json(url + "|complete|function|new").dump();
  return wait_for(w,
                  "location.href + '|' + document.readyState + '|' + "
                  "(window.__WEBVIEW__ ? typeof window.__WEBVIEW__.invoke : 'none') + '|' + "
                  "(window.left ? 'old' : 'new')",
                  want, std::chrono::seconds(20)) == want;
}

// Whether the page answers a call of its own with a value.
bool calls_work(const wv::Window& w, const std::string& key) {
  testsupport::eval(w, "record('" + key + "', __WEBVIEW__.invoke('echo', {n: '" + key + "'}));");
  std::string want = R"({"ok":{"n":")" + key + R"("}})";
  std::string got = wait_for(w, "results['" + key + "']", want);
  if (got != want) ADD_FAILURE() << "the call of " << key << " got " << got;
  return got == want;
}

// A page of another origin calls while it is replaced by a granted page (local or remote):
// in its unload handlers, from timers after it set the new location, and after going back in
// the history to a granted page. None of its calls reaches a handler, it receives no value,
// and the granted page that loads next calls as usual.
TEST(WebviewDocumentBinding, ADocumentBeingReplacedNeverCallsWithTheNextOnesRights) {
  struct Case {
    const char* mode;
    const char* target;
  };
  const Case cases[] = {
      {"pagehide", "app://localhost/index.html?next"},
      {"pagehide", "app://granted/index.html"},
      {"visibilitychange", "app://localhost/index.html?next"},
      {"visibilitychange", "app://granted/index.html"},
      {"timers", "app://localhost/index.html?next"},
      {"timers", "app://granted/index.html"},
      {"back", "app://localhost/index.html?back"},
      {"back", "app://granted/index.html?back"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " to " + c.target);
    auto reached = std::make_shared<Reached>();
    int status = testsupport::run_app(spec(reached), [&](wv::App& app) {
      auto w = *app.window("main");
      ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html"));
      if (std::string(c.mode) == "back") {
        ASSERT_TRUE(leave_for(w, c.target));
        ASSERT_TRUE(wait_new_document(w, c.target));
      }
      std::string intruder = std::string("app://intruder/intruder.html?mode=") + c.mode +
                             "&target=" + encode(c.target);
      ASSERT_TRUE(leave_for(w, intruder));
      ASSERT_TRUE(wait_new_document(w, c.target));
      EXPECT_TRUE(calls_work(w, "next")) << "the granted page can't call";

      // The intruder's own origin reads back what it sent and got.
      ASSERT_TRUE(leave_for(w, "app://intruder/report.html"));
      ASSERT_TRUE(wait_new_document(w, "app://intruder/report.html"));
      auto log = testsupport::eval(w, "localStorage.getItem('log')");
      ASSERT_TRUE(log.has_value()) << log.error();
      auto text = nlohmann::json::parse(*log);
      ASSERT_TRUE(text.is_string()) << "the intruder left no log: " << *log;
      auto parsed = nlohmann::json::parse(text.get<std::string>());
      EXPECT_GT(parsed["sent"].get<int>(), 0) << "the intruder never called";
      for (const auto& answer : parsed["answers"])
        EXPECT_FALSE(answer.get<std::string>().starts_with("value")) << answer;
    });
    EXPECT_EQ(status, 0);
    for (const auto& call : reached->take())
      EXPECT_FALSE(call["args"].contains("intruder")) << "a handler ran for " << call.dump();
  }
}

// Events reach only a document that the guard let listen: a page of another origin that
// hooks the page API's listener map catches nothing, neither when it loads in a window whose
// previous page listened nor when events are sent to its window by name; the granted page
// that comes back receives each again once it listens.
TEST(WebviewDocumentBinding, EventsReachOnlyDocumentsThatMayListen) {
  auto reached = std::make_shared<Reached>();
  int status = testsupport::run_app(spec(reached), [&](wv::App& app) {
    auto w = *app.window("main");
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html"));
    auto listen = [&] {
      testsupport::eval(w, R"(
        results.got = [];
        __WEBVIEW__.event.listen('ping', function (e) { results.got.push(e.payload); })
          .then(function () { results.listening = true; });
      )");
      return wait_for(w, "results.listening", "true") == "true";
    };
    ASSERT_TRUE(listen());
    app.emit("ping", 1);
    EXPECT_EQ(wait_for(w, "results.got", "[1]"), "[1]");

    ASSERT_TRUE(w.navigate("app://intruder/eavesdropper.html").has_value());
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://intruder/eavesdropper.html"));
    app.emit("ping", 2);
    app.emit_to("main", "ping", 3);
    // The refusal of a call comes back over the same link as the events: once it is in, every
    // event sent before it would have been handed over.
    testsupport::eval(w, "fence().then(function (r) { window.fenced = r; });");
    ASSERT_EQ(wait_for(w, "window.fenced", R"("refused")"), R"("refused")");
    EXPECT_EQ(*testsupport::eval(w, "caught"), "[]");

    ASSERT_TRUE(w.navigate("app://granted/index.html").has_value());
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://granted/index.html"));
    ASSERT_TRUE(listen());
    app.emit("ping", 4);
    app.emit_to("main", "ping", 5);
    EXPECT_EQ(wait_for(w, "results.got", "[4,5]"), "[4,5]");
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
