// Work held back until the first page load has ended.
#include <mutex>

#include <gtest/gtest.h>

#include "support/web_fixture.h"

namespace {

using namespace std::chrono_literals;

struct Seen {
  std::mutex mutex;
  int runs = 0;
  std::string ready_state;  // the page's state when the work ran
  bool ran_in_setup = false;
  int later_runs = 0;

  int count() {
    std::lock_guard<std::mutex> g(mutex);
    return runs;
  }
  int later() {
    std::lock_guard<std::mutex> g(mutex);
    return later_runs;
  }
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The main window's page, loaded or missing: the work runs once, after the load has ended,
// never at the second load, and work handed over later runs at once.
TEST(WebviewFirstLoad, WorkWaitsForTheEndOfTheFirstLoad) {
  struct Case {
    const char* page;
    const char* ready_state;  // what the work sees
  } cases[] = {{"index.html", "\"complete\""}, {"missing.html", nullptr}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    auto seen = std::make_shared<Seen>();
    auto spec = testsupport::base_spec("org.example.wvfirstload");
    spec.assets = std::make_shared<testsupport::MapAssets>(
        std::map<std::string, std::string>{{"/index.html", "<!doctype html><p>page</p>"},
                                           {"/other.html", "<!doctype html><p>other</p>"}});
    // Long enough that only the load itself can end the wait.
    spec.first_load_limit = 60s;
    spec.setup = [seen, page = std::string(c.page)](wv::App& app) -> wv::Outcome {
      wv::WindowOptions o;
      o.label = "main";
      o.page = page;
      o.title = "test";
      auto w = app.create_window(o);
      if (!w) return std::unexpected(w.error());
      wv::Window window = *w;
      app.after_first_load([seen, window] {
        auto state = testsupport::eval(window, "document.readyState");
        std::lock_guard<std::mutex> g(seen->mutex);
        ++seen->runs;
        seen->ready_state = state ? *state : state.error();
      });
      std::lock_guard<std::mutex> g(seen->mutex);
      seen->ran_in_setup = seen->runs > 0;
      return {};
    };
    int status = testsupport::run_app(std::move(spec), [&](wv::App& app) {
      ASSERT_TRUE(wait_until([&] { return seen->count() == 1; }, 15s));
      {
        std::lock_guard<std::mutex> g(seen->mutex);
        EXPECT_FALSE(seen->ran_in_setup);
        if (c.ready_state) {
          EXPECT_EQ(seen->ready_state, c.ready_state);
        }
      }
      // A second load does not run it again; work handed over now runs at once.
      auto w = *app.window("main");
      ASSERT_TRUE(w.navigate(wv::App::local_url("other.html")));
      EXPECT_TRUE(testsupport::wait_loaded(w, "app://localhost/other.html"));
      app.after_first_load([seen] {
        std::lock_guard<std::mutex> g(seen->mutex);
        ++seen->later_runs;
      });
      EXPECT_TRUE(wait_until([&] { return seen->later() == 1; }, 5s));
      EXPECT_EQ(seen->count(), 1);
    });
    EXPECT_EQ(status, 0);
  }
}

// No page ever loads: the work runs when the limit has passed, not before.
TEST(WebviewFirstLoad, WithoutAPageTheLimitEndsTheWait) {
  auto seen = std::make_shared<Seen>();
  auto spec = testsupport::base_spec("org.example.wvfirstload");
  spec.assets = std::make_shared<testsupport::MapAssets>(std::map<std::string, std::string>{});
  spec.first_load_limit = 1500ms;
  spec.setup = [seen](wv::App& app) -> wv::Outcome {
    app.after_first_load([seen] {
      std::lock_guard<std::mutex> g(seen->mutex);
      ++seen->runs;
    });
    return {};
  };
  auto started = std::chrono::steady_clock::now();
  int status = testsupport::run_app(std::move(spec), [&](wv::App&) {
    ASSERT_TRUE(wait_until([&] { return seen->count() == 1; }, 15s));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1400ms);
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
