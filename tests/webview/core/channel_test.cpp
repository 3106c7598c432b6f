// The command channel, the local page origin and events, in real WebKit windows.
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "support/web_fixture.h"

using testsupport::wait_for;

namespace {

const std::string kPage = testsupport::recording_page(R"(<p id="p">page</p>)");

wv::AppSpec spec_with_echo() {
  auto spec = testsupport::base_spec("org.example.wvtest");
  spec.assets = std::make_shared<testsupport::MapAssets>(
      std::map<std::string, std::string>{{"/index.html", kPage},
                                         {"/frame.html", "<!doctype html><p>frame</p>"},
                                         {"/style.css", "p{color:red}"}});
  spec.guard = std::make_shared<testsupport::SetGuard>(
      std::set<std::string>{"echo", "where", "ghost", "plugin:event|listen", "plugin:event|emit",
                            "plugin:event|unlisten"});
  spec.commands = [](wv::App&, const wv::CallContext& call, const wv::Responder& r) {
    if (call.command == "where") {
      r.resolve(nlohmann::json{{"url", call.origin.url}, {"local", call.origin.local}});
      return true;
    }
    if (call.command != "echo") return false;
    r.resolve(call.args);
    return true;
  };
  spec.setup = testsupport::open_test_window;
  return spec;
}

TEST(WebviewChannel, CommandsAreCheckedAndAnswered) {
  int status = testsupport::run_app(spec_with_echo(), [](wv::App& app) {
    auto w = *app.window("main");
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html"));
    testsupport::eval(w,
                      "record('echo', __WEBVIEW__.invoke('echo', {a: [1, 'ب']}));"
                      "record('refused', __WEBVIEW__.invoke('secret', {}));"
                      "record('ghost', __WEBVIEW__.invoke('ghost', {}));"
                      "record('internal', __WEBVIEW_INTERNALS__.invoke('echo', {b: true}));");
    EXPECT_EQ(wait_for(w, "results.echo", R"({"ok":{"a":[1,"ب"]}})"), R"({"ok":{"a":[1,"ب"]}})");
    EXPECT_EQ(wait_for(w, "results.refused", R"({"err":"Command secret not allowed by ACL"})"),
              R"({"err":"Command secret not allowed by ACL"})");
    EXPECT_EQ(wait_for(w, "results.ghost", R"({"err":"Command ghost not found"})"),
              R"({"err":"Command ghost not found"})");
    EXPECT_EQ(wait_for(w, "results.internal", R"({"ok":{"b":true}})"), R"({"ok":{"b":true}})");
  });
  EXPECT_EQ(status, 0);
}

// The channel function is the page API's alone: the page's own scripts do not find it.
// Misused from a frame that has it (wrong arguments, text that is no call), it answers or stays
// silent, and the page goes on working.
TEST(WebviewChannel, TheChannelFunctionIsPrivateAndSurvivesMisuse) {
  int status = testsupport::run_app(spec_with_echo(), [](wv::App& app) {
    auto w = *app.window("main");
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html"));
    EXPECT_EQ(*testsupport::eval(w, "typeof window.__wv_post"), "\"undefined\"");
    testsupport::eval(w, R"(
      var f = document.createElement('iframe');
      f.src = 'app://localhost/frame.html';
      f.onload = function () {
        var post = f.contentWindow.__wv_post;
        results.misuse = [];
        function keep(name) { return function (answer) { results.misuse.push([name, answer]); }; }
        try { post(); } catch (e) {}
        try { post('{}', 'not a function'); } catch (e) {}
        try { post({}, keep('object')); } catch (e) {}
        try { post('no call', keep('text')); } catch (e) {}
        try { post('\ud800', keep('lone surrogate')); } catch (e) {}
        results.misused = true;
      };
      document.body.appendChild(f);
    )");
    ASSERT_EQ(wait_for(w, "results.misused", "true"), "true");
    EXPECT_EQ(wait_for(w, "results.misuse.length", "3"), "3");
    EXPECT_EQ(*testsupport::eval(w, "results.misuse.map(function (m) { return m[0]; }).sort()"),
              R"(["lone surrogate","object","text"])");
    EXPECT_EQ(*testsupport::eval(w, "results.misuse.map(function (m) { return m[1]; })"),
              R"(["emalformed call","emalformed call","emalformed call"])");
    testsupport::eval(w, "record('after', __WEBVIEW__.invoke('echo', {still: 'working'}));");
    EXPECT_EQ(wait_for(w, "results.after", R"({"ok":{"still":"working"}})"),
              R"({"ok":{"still":"working"}})");
  });
  EXPECT_EQ(status, 0);
}

// The guard judges a call by the page's URL at the moment of the call, also after the page
// changed it in place.
TEST(WebviewChannel, TheGuardSeesThePagesCurrentUrl) {
  int status = testsupport::run_app(spec_with_echo(), [](wv::App& app) {
    auto w = *app.window("main");
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html"));
    testsupport::eval(w, R"(
      record('before', __WEBVIEW__.invoke('where', {}));
      history.pushState({}, '', '/elsewhere/page.html?q=1');
      location.hash = 'tasks';
      record('after', __WEBVIEW__.invoke('where', {}));
    )");
    EXPECT_EQ(wait_for(w, "results.before",
                       R"({"ok":{"local":true,"url":"app://localhost/index.html"}})"),
              R"({"ok":{"local":true,"url":"app://localhost/index.html"}})");
    EXPECT_EQ(
        wait_for(w, "results.after",
                 R"({"ok":{"local":true,"url":"app://localhost/elsewhere/page.html?q=1#tasks"}})"),
        R"({"ok":{"local":true,"url":"app://localhost/elsewhere/page.html?q=1#tasks"}})");
  });
  EXPECT_EQ(status, 0);
}

TEST(WebviewChannel, RefusesArgumentsNestedTooDeep) {
  int status = testsupport::run_app(spec_with_echo(), [](wv::App& app) {
    auto w = *app.window("main");
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html"));
    testsupport::eval(w, R"(
      function nest(n) { var v = 0; for (var i = 0; i < n; i++) v = [v]; return v; }
      record('shallow', __WEBVIEW__.invoke('echo', {v: nest(100)}).then(function (r) { return JSON.stringify(r).length; }));
      record('deep', __WEBVIEW__.invoke('echo', {v: nest(5000)}));
    )");
    EXPECT_EQ(wait_for(w, "results.shallow", R"({"ok":207})"), R"({"ok":207})");
    EXPECT_EQ(wait_for(w, "results.deep", R"({"err":"malformed call"})"),
              R"({"err":"malformed call"})");
  });
  EXPECT_EQ(status, 0);
}

TEST(WebviewChannel, SubFrameNeverBorrowsThePageRights) {
  int status = testsupport::run_app(spec_with_echo(), [](wv::App& app) {
    auto w = *app.window("main");
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html"));
    // A same-origin frame uses the channel of its own window, and a data: frame (opaque
    // origin) does the same; both are refused.
    testsupport::eval(w, R"(
      var call = JSON.stringify({cmd: 'echo', args: {}});
      var f = document.createElement('iframe');
      f.src = 'app://localhost/frame.html';
      f.onload = function () {
        f.contentWindow.__wv_post(call, function (a) { window.results.frame = a; });
      };
      document.body.appendChild(f);
      var d = document.createElement('iframe');
      d.src = 'data:text/html,<script>__wv_post(' + JSON.stringify(call) +
          ', function (a) { parent.postMessage(a, "*"); });</script>';
      window.addEventListener('message', function (e) { window.results.data = e.data; });
      document.body.appendChild(d);
    )");
    EXPECT_EQ(wait_for(w, "results.frame", R"("eCommand echo not allowed by ACL")"),
              R"("eCommand echo not allowed by ACL")");
    EXPECT_EQ(wait_for(w, "results.data", R"("eCommand echo not allowed by ACL")"),
              R"("eCommand echo not allowed by ACL")");
  });
  EXPECT_EQ(status, 0);
}

TEST(WebviewChannel, LocalOriginServesAssetsWithTypesAndA404) {
  int status = testsupport::run_app(spec_with_echo(), [](wv::App& app) {
    auto w = *app.window("main");
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html"));
    EXPECT_EQ(wait_for(w, "location.origin", "\"app://localhost\""), "\"app://localhost\"");
    testsupport::eval(w, R"(
      fetch('/style.css').then(function (r) { results.css = [r.status, r.headers.get('content-type')]; });
      fetch('/missing.js').then(function (r) { return r.text().then(function (t) { results.missing = [r.status, t]; }); });
      try { localStorage.setItem('k', 'v'); results.storage = localStorage.getItem('k'); } catch (e) { results.storage = String(e); }
    )");
    EXPECT_EQ(wait_for(w, "results.css", R"([200,"text/css; charset=utf-8"])"),
              R"([200,"text/css; charset=utf-8"])");
    EXPECT_EQ(wait_for(w, "results.missing", R"([404,"Not Found"])"), R"([404,"Not Found"])");
    EXPECT_EQ(wait_for(w, "results.storage", R"("v")"), R"("v")");
  });
  EXPECT_EQ(status, 0);
}

TEST(WebviewChannel, EventsReachListenersOnly) {
  int status = testsupport::run_app(spec_with_echo(), [](wv::App& app) {
    auto w = *app.window("main");
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html"));
    // "fence" counts its events: one sent after others arrives after them.
    testsupport::eval(w, R"(
      results.got = [];
      results.fences = 0;
      __WEBVIEW__.event.listen('fence', function () { results.fences++; });
      __WEBVIEW__.event.listen('ping', function (e) { results.got.push(e.payload); })
        .then(function (un) { results.unlisten = un; results.listening = true; },
              function (e) { results.listening = String(e); });
    )");
    ASSERT_EQ(wait_for(w, "results.listening", "true"), "true");
    app.emit("ping", nlohmann::json{{"n", 1}});
    app.emit("other", 2);
    // Payloads arrive as the values they were: text with quotes, line separators and Arabic,
    // nulls and nesting; an event name that is not UTF-8 reaches no listener and harms none.
    app.emit("ping", nlohmann::json::parse(R"({"t":"\"ب\u2028\\","l":[null,true,{"x":[]}]})"));
    app.emit(std::string("ping\xff"), 3);
    app.emit("ping", "last");
    EXPECT_EQ(wait_for(w, "results.got.length", "3"), "3");
    EXPECT_EQ(*testsupport::eval(w, R"(results.got[1].t === '"\u0628\u2028\\')"), "true");
    EXPECT_EQ(*testsupport::eval(w, "[results.got[0], results.got[1].l, results.got[2]]"),
              R"([{"n":1},[null,true,{"x":[]}],"last"])");
    testsupport::eval(w, "results.got = [results.got[0]];");
    testsupport::eval(w, "results.unlisten().then(function () { results.off = true; });");
    ASSERT_EQ(wait_for(w, "results.off", "true"), "true");
    app.emit("ping", 3);
    app.emit("fence", nullptr);
    ASSERT_EQ(wait_for(w, "results.fences", "1"), "1");
    EXPECT_EQ(*testsupport::eval(w, "results.got"), R"([{"n":1}])");
  });
  EXPECT_EQ(status, 0);
}

// Calls of the command "hold", kept unanswered as they arrive for the test to answer; "echo"
// answers at once.
struct HeldCalls {
  std::mutex m;
  std::vector<wv::Responder> responders;

  static wv::AppSpec spec(const std::shared_ptr<HeldCalls>& held) {
    auto spec = spec_with_echo();
    spec.guard = std::make_shared<testsupport::SetGuard>(std::set<std::string>{"hold", "echo"});
    spec.commands = [held](wv::App&, const wv::CallContext& call, const wv::Responder& r) {
      if (call.command == "echo") {
        r.resolve(call.args);
        return true;
      }
      if (call.command != "hold") return false;
      std::lock_guard<std::mutex> g(held->m);
      held->responders.push_back(r);
      return true;
    };
    return spec;
  }

  // Whether `n` calls have arrived within 10 s.
  bool wait(std::size_t n) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard<std::mutex> g(m);
        if (responders.size() >= n) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  // Has the page call "hold"; whether it is then the n-th call held.
  bool hold_from(const wv::Window& w, std::size_t n) {
    testsupport::eval(w, "record('held', __WEBVIEW__.invoke('hold', {}));");
    return wait(n);
  }

  void resolve_late(std::size_t i) {
    std::lock_guard<std::mutex> g(m);
    responders.at(i).resolve(nlohmann::json{{"late", true}});
  }

  // Lets go of the held calls once the application has ended.
  void clear() {
    std::lock_guard<std::mutex> g(m);
    responders.clear();
  }
};

// A call still waiting when its page is replaced, or its window destroyed, is answered then;
// an answer given later goes nowhere, and the next page neither sees it nor is held up by it.
TEST(WebviewChannel, CallsOfAPageThatGoesNeverReachTheNext) {
  auto held = std::make_shared<HeldCalls>();
  int status = testsupport::run_app(HeldCalls::spec(held), [&](wv::App& app) {
    auto w = *app.window("main");
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html"));
    ASSERT_TRUE(held->hold_from(w, 1)) << "the call never arrived";

    ASSERT_TRUE(w.navigate("app://localhost/index.html?next").has_value());
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html?next"));
    held->resolve_late(0);
    // The late answer went out first: had it reached this page, it would have come before
    // the answer to this call, over the same link.
    testsupport::eval(w, "record('echo', __WEBVIEW__.invoke('echo', {n: 2}));");
    EXPECT_EQ(wait_for(w, "results.echo", R"({"ok":{"n":2}})"), R"({"ok":{"n":2}})");
    EXPECT_EQ(*testsupport::eval(w, "Object.keys(results)"), R"(["echo"])");

    // The window goes with a call of its page still waiting.
    ASSERT_TRUE(held->hold_from(w, 2)) << "the second call never arrived";
    wv::run_on_main_sync([&] { gtk_widget_destroy(GTK_WIDGET(w.gtk_window())); });
    held->resolve_late(1);
  });
  EXPECT_EQ(status, 0);
  held->clear();
}

// A web process that ends takes its page's link along: the call that was waiting is answered
// nowhere, later answers harm nothing, and the page loaded anew calls as before.
TEST(WebviewChannel, AnEndedWebProcessTakesOnlyItsOwnCalls) {
  auto held = std::make_shared<HeldCalls>();
  int status = testsupport::run_app(HeldCalls::spec(held), [&](wv::App& app) {
    auto w = *app.window("main");
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html"));
    ASSERT_TRUE(held->hold_from(w, 1)) << "the call never arrived";
    wv::run_on_main_sync([&] {
      auto* view = gtk_bin_get_child(GTK_BIN(w.gtk_window()));
      webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view));
    });
    held->resolve_late(0);
    ASSERT_TRUE(w.navigate("app://localhost/index.html?again").has_value());
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html?again"));
    testsupport::eval(w, "record('echo', __WEBVIEW__.invoke('echo', {n: 3}));");
    EXPECT_EQ(wait_for(w, "results.echo", R"({"ok":{"n":3}})"), R"({"ok":{"n":3}})");
  });
  EXPECT_EQ(status, 0);
  held->clear();
}

// At exit, debug builds name the calls that have waited longer than any command may; a call
// made a moment before the exit, still in flight, is not one of them.
TEST(WebviewChannel, ACallInFlightAtExitIsNotReportedAsLost) {
  auto held = std::make_shared<HeldCalls>();
  testing::internal::CaptureStderr();
  int status = testsupport::run_app(HeldCalls::spec(held), [held](wv::App& app) {
    auto w = *app.window("main");
    ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html"));
    if (!held->hold_from(w, 1)) ADD_FAILURE() << "the call never arrived";
  });
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(log.find("unanswered"), std::string::npos) << log;
  held->clear();
}

}  // namespace
