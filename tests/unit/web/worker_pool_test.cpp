// The worker pool grows with demand: tasks that wait never keep others from starting.
#include "web/detail/worker_pool.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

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

wv::WorkerPool::Options sized(unsigned max_threads, unsigned keep_idle) {
  wv::WorkerPool::Options options;
  options.max_threads = max_threads;
  options.keep_idle = keep_idle;
  return options;
}

TEST(WorkerPool, WaitingTasksDoNotStarveNewOnes) {
  // Far more waiting tasks than cores: every one must start while the others still wait.
  wv::WorkerPool pool(sized(64, 2));
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 40; ++i) pool.post([gate] { gate->task(); });
  EXPECT_TRUE(gate->wait_running(40));
  // One more task, quick, still runs while the forty wait.
  std::atomic<bool> quick{false};
  pool.post([&] { quick = true; });
  for (int i = 0; i < 1000 && !quick; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(quick);
  gate->release();
  EXPECT_TRUE(gate->wait_finished(40));
}

TEST(WorkerPool, NeverRunsMoreThanItsBound) {
  wv::WorkerPool pool(sized(3, 1));
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 10; ++i) pool.post([gate] { gate->task(); });
  EXPECT_TRUE(gate->wait_running(3));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LE(pool.threads(), 3u);
  gate->release();
  EXPECT_TRUE(gate->wait_finished(10));
  EXPECT_EQ(gate->peak, 3);
}

TEST(WorkerPool, StartsNoThreadBeforeTheFirstTask) {
  wv::WorkerPool pool(sized(8, 2));
  EXPECT_EQ(pool.threads(), 0u);
  std::atomic<int> ran{0};
  for (int i = 0; i < 100; ++i) pool.post([&] { ran++; });
  for (int i = 0; i < 1000 && ran < 100; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ran, 100);
  EXPECT_LE(pool.threads(), 8u);
}

// The pool's time, moved by the test: idle threads whose linger is over by it end at the
// next post (their own wake-ups come a real linger of an hour later, never within a test).
struct ManualClock {
  std::atomic<wv::WorkerPool::Clock::rep> ticks{0};
  wv::WorkerPool::Clock::time_point now() const {
    return wv::WorkerPool::Clock::time_point(wv::WorkerPool::Clock::duration(ticks.load()));
  }
  void advance(std::chrono::milliseconds by) {
    ticks += std::chrono::duration_cast<wv::WorkerPool::Clock::duration>(by).count();
  }
};

constexpr std::chrono::milliseconds kHour = std::chrono::hours(1);

// Counts the threads that ended for want of work.
struct Retired {
  std::mutex m;
  std::condition_variable cv;
  int count = 0;
  void add() {
    std::lock_guard<std::mutex> g(m);
    ++count;
    cv.notify_all();
  }
  bool wait_count(int n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, std::chrono::seconds(10), [&] { return count >= n; });
  }
  int now() {
    std::lock_guard<std::mutex> g(m);
    return count;
  }
};

wv::WorkerPool::Options manual_options(unsigned keep_idle, std::shared_ptr<ManualClock> clock,
                                       std::shared_ptr<Retired> retired) {
  wv::WorkerPool::Options options;
  options.max_threads = 64;
  options.keep_idle = keep_idle;
  options.linger = kHour;
  options.retired = [retired] { retired->add(); };
  options.now = [clock] { return clock->now(); };
  return options;
}

// Polls a state of the pool that its threads reach by themselves (a thread going back to
// wait after its task); false when it is not reached within 10 s.
template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Runs one task on the pool and tells which thread ran it, once the thread waits again.
std::thread::id run_one(wv::WorkerPool& pool) {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::thread::id> ran;
  pool.post([&] {
    std::lock_guard<std::mutex> g(m);
    ran = std::this_thread::get_id();
    cv.notify_all();
  });
  std::unique_lock<std::mutex> g(m);
  EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return ran.has_value(); }));
  g.unlock();
  EXPECT_TRUE(eventually([&] { return pool.idle() == pool.threads(); }));
  return ran.value_or(std::thread::id());
}

// Holds a task until released, and tells which thread runs it.
struct Held {
  std::mutex m;
  std::condition_variable cv;
  std::optional<std::thread::id> thread;
  bool open = false;
  void task() {
    std::unique_lock<std::mutex> g(m);
    thread = std::this_thread::get_id();
    cv.notify_all();
    cv.wait(g, [&] { return open; });
  }
  std::thread::id started() {
    std::unique_lock<std::mutex> g(m);
    EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return thread.has_value(); }));
    return thread.value_or(std::thread::id());
  }
  void release() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
};

TEST(WorkerPool, ATaskGoesToTheThreadThatBecameIdleLast) {
  auto clock = std::make_shared<ManualClock>();
  wv::WorkerPool pool(manual_options(0, clock, std::make_shared<Retired>()));
  Held a, b, c;
  for (Held* h : {&a, &b, &c}) pool.post([h] { h->task(); });
  const std::thread::id ta = a.started(), tb = b.started(), tc = c.started();
  // They become idle in the order a, c, b.
  a.release();
  ASSERT_TRUE(eventually([&] { return pool.idle() == 1; }));
  c.release();
  ASSERT_TRUE(eventually([&] { return pool.idle() == 2; }));
  b.release();
  ASSERT_TRUE(eventually([&] { return pool.idle() == 3; }));

  // One at a time, tasks keep going to b's thread.
  EXPECT_EQ(run_one(pool), tb);
  EXPECT_EQ(run_one(pool), tb);
  // Two at once: b's thread and c's; a's, idle longest, waits on.
  Held d, e;
  pool.post([&] { d.task(); });
  pool.post([&] { e.task(); });
  EXPECT_EQ(d.started(), tb);
  EXPECT_EQ(e.started(), tc);
  EXPECT_EQ(pool.idle(), 1u);
  e.release();
  ASSERT_TRUE(eventually([&] { return pool.idle() == 2; }));
  d.release();
  ASSERT_TRUE(eventually([&] { return pool.idle() == 3; }));
  EXPECT_EQ(run_one(pool), tb);  // d ended last
  // Three at once take every thread, a's last.
  Held f, g, h;
  for (Held* x : {&f, &g, &h}) pool.post([x] { x->task(); });
  EXPECT_EQ(f.started(), tb);
  EXPECT_EQ(g.started(), tc);
  EXPECT_EQ(h.started(), ta);
  for (Held* x : {&f, &g, &h}) x->release();
  EXPECT_TRUE(eventually([&] { return pool.idle() == 3; }));
}

TEST(WorkerPool, ShrinksBackAfterABurstWhileWorkKeepsComing) {
  // A burst grows the pool to eight threads; then one task at a time comes, eight times a
  // linger. The threads left idle end once their linger is over, however often work comes;
  // keep_idle of them stay.
  struct Case {
    unsigned keep_idle;
    unsigned resting;
  };
  for (const Case c : {Case{0, 1}, Case{3, 3}}) {
    SCOPED_TRACE(c.keep_idle);
    auto clock = std::make_shared<ManualClock>();
    auto retired = std::make_shared<Retired>();
    wv::WorkerPool pool(manual_options(c.keep_idle, clock, retired));
    auto gate = std::make_shared<Gate>();
    for (int i = 0; i < 8; ++i) pool.post([gate] { gate->task(); });
    ASSERT_TRUE(gate->wait_running(8));
    gate->release();
    ASSERT_TRUE(gate->wait_finished(8));
    ASSERT_TRUE(eventually([&] { return pool.idle() == 8; }));

    std::set<std::thread::id> trickle;
    std::vector<unsigned> sizes, expected;
    for (int i = 0; i < 16; ++i) {
      clock->advance(kHour / 8);
      trickle.insert(run_one(pool));
      sizes.push_back(pool.threads());
      expected.push_back(i < 7 ? 8u : c.resting);  // the burst ended a linger ago at task 7
    }
    EXPECT_EQ(sizes, expected);
    EXPECT_EQ(trickle.size(), 1u);
    EXPECT_TRUE(retired->wait_count(8 - static_cast<int>(c.resting)));
    // The threads that stay serve a burst again; no more end.
    for (int i = 0; i < 8; ++i) run_one(pool);
    EXPECT_EQ(pool.threads(), c.resting);
    EXPECT_EQ(retired->now(), 8 - static_cast<int>(c.resting));
  }
}

// The scheduler's word for a thread of this process: 'R' running or ready to, 'S' asleep; 0
// once the thread has ended.
char thread_state(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? 0 : text[name_end + 2];
}

// A pool whose threads, once tasks come back to back, look for the next one for an hour.
wv::WorkerPool::Options looking(unsigned max_threads) {
  auto options = sized(max_threads, 0);
  options.spin = std::chrono::hours(1);
  return options;
}

TEST(WorkerPool, TasksBackToBackReachTheThreadLookingForThemOnce) {
  // Each task is posted as soon as the one before has run, as a page's calls come: after
  // the first few, each reaches a thread that is still looking. Then the pool goes away
  // while its thread looks, and the thread ends.
  std::mutex m;
  std::condition_variable cv;
  std::vector<int> ran;
  pid_t tid = 0;
  {
    wv::WorkerPool pool(looking(1));
    for (int i = 0; i < 2000; ++i) {
      pool.post([&, i] {
        std::lock_guard<std::mutex> g(m);
        ran.push_back(i);
        tid = gettid();
        cv.notify_all();
      });
      std::unique_lock<std::mutex> g(m);
      ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(10), [&] { return ran.size() > size_t(i); }));
    }
    // A fence: one more task, and nothing ran twice.
    std::atomic<bool> fence{false};
    pool.post([&] { fence = true; });
    ASSERT_TRUE(eventually([&] { return fence.load(); }));
    std::lock_guard<std::mutex> g(m);
    ASSERT_EQ(ran.size(), 2000u);
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(ran[i], i);
    ASSERT_TRUE(eventually([&] { return thread_state(tid) == 'R'; }));  // looking, not asleep
  }
  EXPECT_TRUE(eventually([&] { return thread_state(tid) == 0; }));
}

TEST(WorkerPool, AThreadSleepsAtOnceAfterATaskThatCameAlone) {
  // A task after a pause (here the first) is followed by no looking: an idle program's
  // threads cost nothing, however long the pool would let them look.
  wv::WorkerPool pool(looking(4));
  std::atomic<pid_t> tid{0};
  pool.post([&] { tid = gettid(); });
  ASSERT_TRUE(eventually([&] { return tid.load() != 0; }));
  EXPECT_TRUE(eventually([&] { return thread_state(tid) == 'S'; }));
}

TEST(WorkerPool, IdleThreadsEndByThemselvesAndWorkStartsOneAgain) {
  // No post comes after the tasks: the threads end on their own wake-up, a linger later.
  auto retired = std::make_shared<Retired>();
  wv::WorkerPool::Options options;
  options.max_threads = 8;
  options.linger = std::chrono::milliseconds(20);
  options.retired = [retired] { retired->add(); };
  wv::WorkerPool pool(std::move(options));
  auto gate = std::make_shared<Gate>();
  for (int i = 0; i < 3; ++i) pool.post([gate] { gate->task(); });
  ASSERT_TRUE(gate->wait_running(3));
  EXPECT_EQ(retired->now(), 0);  // busy threads never end
  gate->release();
  EXPECT_TRUE(retired->wait_count(3));
  EXPECT_EQ(pool.threads(), 0u);

  std::atomic<bool> ran{false};
  pool.post([&] { ran = true; });
  EXPECT_TRUE(eventually([&] { return ran.load(); }));
  EXPECT_TRUE(retired->wait_count(4));
  EXPECT_EQ(pool.threads(), 0u);
}

}  // namespace
