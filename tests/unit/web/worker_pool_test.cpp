// The worker pool grows with demand: tasks that wait never keep others from starting.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "web/worker_pool.h"

namespace {

// Counts tasks in and holds them until released; tells the highest number running at once.
struct Gate {
  std::mutex m;
  std::condition_variable cv;
  int running = 0, peak = 0, finished = 0;
  bool open = false;

  void task() {
    std::unique_lock<std::mutex> g(m);
    peak = std::max(peak, ++running);
    cv.notify_all();
    cv.wait(g, [&] { return open; });
    --running;
    ++finished;
    cv.notify_all();
  }
  bool wait_running(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return running >= n; });
  }
  bool wait_finished(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return finished >= n; });
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
};

// Polls until `done` holds, at most ten seconds.
bool poll(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done();
}

TEST(WorkerPool, WaitingTasksDoNotStarveNewOnes) {
  // Far more waiting tasks than cores: every one must start while the others still wait.
  wv::WorkerPool pool(64, 2);
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 40; ++i) pool.post([gate] { gate->task(); });
  EXPECT_TRUE(gate->wait_running(40));
  // One more task, quick, still runs while the forty wait.
  std::atomic<bool> quick{false};
  pool.post([&] { quick = true; });
  EXPECT_TRUE(poll([&] { return quick.load(); }));
  gate->release();
  EXPECT_TRUE(gate->wait_finished(40));
}

TEST(WorkerPool, NeverRunsMoreThanItsBound) {
  wv::WorkerPool pool(3, 1);
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 10; ++i) pool.post([gate] { gate->task(); });
  EXPECT_TRUE(gate->wait_running(3));
  // Threads start as work is posted, never later.
  EXPECT_LE(pool.threads(), 3u);
  gate->release();
  EXPECT_TRUE(gate->wait_finished(10));
  EXPECT_EQ(gate->peak, 3);
}

TEST(WorkerPool, StartsNoThreadBeforeTheFirstTask) {
  wv::WorkerPool pool(8, 2);
  EXPECT_EQ(pool.threads(), 0u);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) pool.post([&] { ran++; });
  EXPECT_TRUE(poll([&] { return ran == 100; }));
  EXPECT_EQ(ran, 100);
  EXPECT_LE(pool.threads(), 8u);
}

TEST(WorkerPool, IdleThreadsEndAndTheLastOneReportsTheQuiet) {
  // Threads beyond keep_idle end after the linger; only when none is left has the pool gone
  // quiet. A pool that keeps a thread never does.
  struct Case {
    unsigned keep_idle;
    unsigned threads_left;
    int quiet_calls;
  };
  for (const Case c : {Case{0, 0, 1}, Case{1, 1, 0}}) {
    SCOPED_TRACE(c.keep_idle);
    std::atomic<int> quiet{0};
    {
      wv::WorkerPool pool(8, c.keep_idle, std::chrono::milliseconds(50), [&] { quiet++; });
      auto gate = std::make_shared<Gate>();
      for (int i = 0; i < 3; ++i) pool.post([gate] { gate->task(); });
      EXPECT_TRUE(gate->wait_running(3));
      EXPECT_EQ(quiet, 0);  // busy threads never count as quiet
      gate->release();
      EXPECT_TRUE(gate->wait_finished(3));
      // Every thread has lingered without work, the kept ones a few times over.
      const unsigned long lingered = 3 + 3 * c.threads_left;
      EXPECT_TRUE(poll([&] { return pool.idle_waits() >= lingered && quiet == c.quiet_calls; }));
      EXPECT_EQ(pool.threads(), c.threads_left);
      EXPECT_EQ(quiet, c.quiet_calls);
      // Work after the quiet starts a thread again.
      std::atomic<bool> ran{false};
      pool.post([&] { ran = true; });
      EXPECT_TRUE(poll([&] { return ran.load(); }));
      const unsigned long before = pool.idle_waits();
      EXPECT_TRUE(poll([&] {
        return pool.idle_waits() >= before + 1 + 2 * c.threads_left && quiet == c.quiet_calls * 2;
      }));
      EXPECT_EQ(quiet, c.quiet_calls * 2);
    }
  }
}

}  // namespace
