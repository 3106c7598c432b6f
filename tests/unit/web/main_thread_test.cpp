// Work posted from another thread runs on the main thread, never on the thread that posted
// it, also while no main loop runs (as before the application starts or after it ends).
#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "web/app.h"

namespace {

struct PostCase {
  const char* name;
  std::function<void(std::function<void()>)> post;
};

TEST(RunOnMain, WorkFromAnotherThreadRunsOnTheMainThread) {
  const PostCase cases[] = {
      {"run_on_main", [](std::function<void()> work) { wv::run_on_main(std::move(work)); }},
      {"run_on_main_sync", [](std::function<void()> work) { wv::run_on_main_sync(work); }},
  };
  ASSERT_TRUE(wv::on_main_thread());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> ran{false}, posted{false};
    std::thread::id ran_on;
    std::thread poster([&] {
      c.post([&] {
        ran_on = std::this_thread::get_id();
        ran = true;
      });
      posted = true;
    });
    // Nothing holds the main context while the work is posted (run_on_main_sync waits here).
    for (int i = 0; i < 200 && !posted; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Then the main thread takes the work from its context as a loop would.
    for (int i = 0; i < 20000 && !(ran && posted); ++i) {
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    poster.join();
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran_on, std::this_thread::get_id());
  }
}

}  // namespace
