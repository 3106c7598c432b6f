// The command channel under load: two windows make thousands of calls, some answered with
// a megabyte or more from worker threads, while they are shown, hidden and navigated away.
// Every call of a page that stays must be answered once with its own value; calls of a page
// that goes are dropped without harm.
#include <atomic>
#include <random>

#include <gtest/gtest.h>

#include "support/web_fixture.h"

using testsupport::wait_for;

namespace {

// Each call's kind comes from its id modulo 8. For example, id 3 is 'big' and gets bigSize, while
// id 8 is 'small' with size 16 + 8 = 24. A value counts as ok only if it is a string of x's of
// that size ending in ':id'. A 'drop' counts only if it is rejected with that exact text, and
// settled() holds once every sent call has one outcome.
const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>s</title></head>
<body><script>
  window.stats = {sent: 0, ok: 0, bad: 0, dropped: 0, err: 0, errors: {}};
  var seq = 0;
  var kinds = ['small', 'slow', 'small', 'big', 'small', 'drop', 'slow', 'twice'];
  window.fire = function (n, bigSize) {
    for (var i = 0; i < n; i++) {
      var id = ++seq;
      var kind = kinds[id % kinds.length];
      var size = kind === 'big' ? bigSize : 16 + (id % 50);
      stats.sent++;
      (function (id, kind, size) {
        __WEBVIEW__.invoke(kind, {id: id, size: size}).then(function (v) {
          var tail = ':' + id;
          if (typeof v === 'string' && v.length === size + tail.length && v.endsWith(tail) &&
              v.charAt(0) === 'x')
            stats.ok++;
          else
            stats.bad++;
        }, function (e) {
          if (kind === 'drop' && String(e) === 'the call was dropped') { stats.dropped++; return; }
          stats.err++;
          stats.errors[String(e)] = (stats.errors[String(e)] || 0) + 1;
        });
      })(id, kind, size);
    }
  };
  window.settled = function () { return stats.ok + stats.bad + stats.dropped + stats.err === stats.sent; };
</script></body></html>)";

// 1048576 characters, the size of every 'big' reply before its ':id' tail.
constexpr int kBigReply = 1 << 20;

// Builds `size` x's followed by ':' and the id, then dumps the result as a JSON string, because
// resolve_raw takes JSON text. For example, id 8 and size 24 give a quoted string of 24 x's and
// ':8'. Missing arguments default to 0, which gives just ':0'.
std::string reply_for(const wv::CallContext& call) {
  int id = call.args.value("id", 0);
  int size = call.args.value("size", 0);
  std::string text(static_cast<std::size_t>(size), 'x');
  text += ":" + std::to_string(id);
  return nlohmann::json(text).dump();
}

// The count is atomic because the handler increments it while the test body reads it.
struct Counters {
  std::atomic<int> calls{0};
};

wv::AppSpec stress_spec(std::shared_ptr<Counters> counters) {
  auto spec = testsupport::base_spec("org.example.wvstress");
  spec.assets = std::make_shared<testsupport::MapAssets>(
      std::map<std::string, std::string>{{"/index.html", kPage}});
  spec.guard = std::make_shared<testsupport::SetGuard>(
      std::set<std::string>{"small", "slow", "big", "drop", "twice"});
  // Returning false leaves an unknown command unhandled; returning true means the handler took the
  // call.
  spec.commands = [counters](wv::App& app, const wv::CallContext& call, const wv::Responder& r) {
    counters->calls++;
    const std::string& kind = call.command;
    if (kind == "small") {
      r.resolve_raw(reply_for(call));
    } else if (kind == "drop") {
      // The worker copies the responder and lets it go without answering. The page expects this to
      // reject with 'the call was dropped'.
      app.spawn([r] { (void)r; });  // dropped unanswered on a worker thread
    } else if (kind == "slow" || kind == "big" || kind == "twice") {
      int id = call.args.value("id", 0);
      // `call` is copied in because reply_for reads it after the handler has returned. The delay
      // is id % 7 × 15 ms, from 0 to 90 ms (id 13 waits 90 ms), so replies come back out of order.
      app.spawn([r, call, id, twice = kind == "twice"] {
        std::this_thread::sleep_for(std::chrono::milliseconds(id % 7 * 15));
        r.resolve_raw(reply_for(call));
        // The promise is already settled by the resolve, so this second answer must leave the
        // page's err count at zero.
        if (twice) r.reject("answered twice");
      });
    } else {
      return false;
    }
    return true;
  };
  // Opens windows "one" and "two". The first window that fails to open ends setup with its error.
  spec.setup = [](wv::App& app) -> wv::Outcome {
    for (const char* label : {"one", "two"}) {
      wv::WindowOptions o;
      o.label = label;
      o.page = "index.html";
      o.title = label;
      o.width = 300;
      o.height = 200;
      auto w = app.create_window(o);
      if (!w) return std::unexpected(w.error());
    }
    return {};
  };
  return spec;
}

TEST(WebviewChannelStress, ManyLargeRepliesWhileWindowsComeAndGo) {
  auto counters = std::make_shared<Counters>();
  int status = testsupport::run_app(stress_spec(counters), [counters](wv::App& app) {
    std::vector<wv::Window> windows{*app.window("one"), *app.window("two")};
    for (auto& w : windows) ASSERT_TRUE(testsupport::wait_loaded(w, "app://localhost/index.html"));

    // Rounds of calls while the windows are hidden, shown and navigated mid-flight.
    constexpr int kRounds = 40, kCallsPerRound = 120;
    // The fixed seed 7 makes the choice of window the same on every run.
    std::mt19937 random(7);
    for (int round = 0; round < kRounds; ++round) {
      for (auto& w : windows) {
        // Each round fires 120 calls in each window; the eval returns stats.sent to confirm the
        // script ran.
        auto fired = testsupport::eval(w, "fire(" + std::to_string(kCallsPerRound) + ", " +
                                              std::to_string(kBigReply) + "); stats.sent");
        ASSERT_TRUE(fired) << fired.error();
      }
      auto& w = windows[random() % 2];
      // round % 4 picks hide, show, navigation to a new query (which replaces the page and its
      // stats mid-flight), or a 50 ms pause.
      switch (round % 4) {
        case 0:
          (void)w.hide();
          break;
        case 1:
          (void)w.show();
          break;
        case 2: {
          std::string url = "app://localhost/index.html?round=" + std::to_string(round);
          ASSERT_TRUE(w.navigate(url));
          // Allows 60 s because megabyte replies may still be in flight during the load.
          ASSERT_TRUE(testsupport::wait_loaded(w, url, std::chrono::seconds(60)));
          break;
        }
        default:
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    // The pages that stayed: every call answered once, with its own value.
    for (auto& w : windows) {
      // Checks only the page now shown; a page loaded by navigation counts its own calls from
      // zero.
      EXPECT_EQ(wait_for(w, "settled()", "true", std::chrono::seconds(120)), "true");
      auto stats = nlohmann::json::parse(*testsupport::eval(w, "stats"));
      EXPECT_EQ(stats["bad"], 0) << stats.dump();
      EXPECT_EQ(stats["err"], 0) << stats.dump();
      EXPECT_GT(stats["ok"].get<int>(), 0) << stats.dump();
    }
    // The handler counts calls from every page, including pages that went, so it must see at least
    // 2 × 40 × 120 = 9600.
    EXPECT_GE(counters->calls.load(), 2 * kRounds * kCallsPerRound);
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
