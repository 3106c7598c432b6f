// Work posted from another thread runs on the main thread, never on the thread that posted
// it, also while no main loop runs (as before the application starts or after it ends).
#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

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

TEST(RunOnMain, WorkFromSeveralThreadsAllRunsInTheOrderEachPostedIt) {
  // The main thread sleeps in its loop until work comes: a post that fails to wake it hangs
  // the test. Two threads post at once while the main thread runs what came.
  constexpr int kEach = 5000;
  std::vector<int> ran[2];
  int total = 0;
  std::vector<std::thread> posters;
  for (int t = 0; t < 2; ++t)
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        wv::run_on_main([&, t, i] {
          ran[t].push_back(i);
          ++total;
        });
    });
  while (total < 2 * kEach) g_main_context_iteration(nullptr, TRUE);
  for (auto& p : posters) p.join();
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(ran[t].size(), size_t(kEach));
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(ran[t][i], i);
  }
}

}  // namespace
