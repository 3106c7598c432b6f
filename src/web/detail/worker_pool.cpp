#include "web/detail/worker_pool.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace wv {
namespace {

using Clock = WorkerPool::Clock;

// One thread's place in the pool, on the thread's own stack. While the thread waits for work
// it is on the idle stack; whoever takes it off (a post handing it a task, a reap ending it)
// tells it through these fields, under the pool's lock.
struct Worker {
  std::condition_variable wake;
  std::function<void()> task;
  Clock::time_point idle_since;
  bool retire = false;
  // Set, after the fields above, whenever the thread is taken off the idle stack: a thread
  // that looks for work before it sleeps sees its task here without the lock.
  std::atomic<bool> woken{false};

  void wake_up() {
    woken.store(true, std::memory_order_release);
    wake.notify_one();  // no system call while the thread is not yet waiting
  }
};

}  // namespace

// Shared with the threads, so that a thread still inside a long task when the pool goes
// away (at exit) touches nothing freed.
struct WorkerPool::State {
  std::mutex mutex;
  WorkerPool::Options options;
  // Waiting threads, the one that became idle last at the back: it takes the next task, and
  // the front has waited longest.
  std::vector<Worker*> idle;
  // Tasks that found every thread busy at the bound; the next thread to finish takes them.
  std::deque<std::function<void()>> queue;
  unsigned threads = 0;
  bool stopping = false;
  // With `spin`: the real time at which a thread last finished a task and that of the last
  // post, and whether that post came within `spin` of a thread finishing its task.
  Clock::time_point last_done, last_post;
  bool close_posts = false;

  Clock::time_point now() const { return options.now ? options.now() : Clock::now(); }

  bool lingered(const Worker& w, Clock::time_point t) const {
    return t - w.idle_since >= options.linger;
  }

  // Ends the idle threads whose linger is over, the longest idle first, while more than
  // keep_idle threads live. Each is taken off the stack and counted out here; it leaves
  // when it wakes.
  void reap(Clock::time_point t) {
    while (!idle.empty() && threads > options.keep_idle && lingered(*idle.front(), t)) {
      Worker* w = idle.front();
      idle.erase(idle.begin());
      --threads;
      w->retire = true;
      w->wake_up();  // under the lock: the thread and its Worker are still there
    }
  }

  void leave_idle(Worker* w) { idle.erase(std::find(idle.begin(), idle.end(), w)); }

  // Notes that a thread has finished a task, and tells whether it should look for the next
  // one before it sleeps: the last post followed a finished task closely, and is recent.
  bool finished_and_busy() {
    const auto t = Clock::now();
    last_done = t;
    return close_posts && t - last_post <= options.spin;
  }
};

namespace {

void worker_loop(std::shared_ptr<WorkerPool::State> state, std::function<void()> task) {
  WorkerPool::State& s = *state;
  Worker self;
  std::unique_lock<std::mutex> g(s.mutex);
  for (;;) {
    if (task) {
      if (g.owns_lock()) g.unlock();
      task();
      task = nullptr;  // the task's captures go before the thread waits again
      g.lock();
    }
    if (s.stopping) break;
    if (!s.queue.empty()) {
      task = std::move(s.queue.front());
      s.queue.pop_front();
      continue;
    }

    self.idle_since = s.now();
    self.woken.store(false, std::memory_order_relaxed);
    s.idle.push_back(&self);
    if (s.options.spin.count() && s.finished_and_busy()) {
      // On the idle stack, last in: the next post hands its task to this thread. Meanwhile
      // the processor goes to anything else that would run on it (the main thread that is
      // to post, often).
      const auto until = Clock::now() + s.options.spin;
      g.unlock();
      while (!self.woken.load(std::memory_order_acquire) && Clock::now() < until) sched_yield();
      if (self.woken.load(std::memory_order_acquire) && self.task) {
        task = std::move(self.task);  // the post took this thread off the idle stack
        self.task = nullptr;
        continue;
      }
      g.lock();
    }
    while (!self.task && !self.retire && !s.stopping) {
      const auto now = s.now();
      const bool over = s.lingered(self, now);
      if (over && s.threads > s.options.keep_idle) {
        s.leave_idle(&self);
        --s.threads;
        self.retire = true;
        break;
      }
      // A thread that stays (keep_idle) looks again a linger later.
      self.wake.wait_for(g, over ? s.options.linger : self.idle_since + s.options.linger - now);
    }
    if (self.retire) {
      auto retired = s.options.retired;
      g.unlock();
      if (retired) retired();
      return;
    }
    if (!self.task) {  // stopping
      s.leave_idle(&self);
      break;
    }
    task = std::move(self.task);  // the post took this thread off the idle stack
    self.task = nullptr;
  }
  --s.threads;
}

}  // namespace

WorkerPool::WorkerPool(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (!state_->options.max_threads) state_->options.max_threads = 1;
}

WorkerPool::~WorkerPool() {
  std::lock_guard<std::mutex> g(state_->mutex);
  state_->stopping = true;
  for (Worker* w : state_->idle) w->wake_up();
}

void WorkerPool::post(std::function<void()> work) {
  State& s = *state_;
  std::unique_lock<std::mutex> g(s.mutex);
  if (s.options.spin.count()) {
    const auto t = Clock::now();
    s.close_posts = t - s.last_done <= s.options.spin;
    s.last_post = t;
  }
  if (!s.idle.empty()) {
    Worker* w = s.idle.back();
    s.idle.pop_back();
    w->task = std::move(work);
    w->wake_up();
    s.reap(s.now());
    return;
  }
  if (s.threads < s.options.max_threads) {
    ++s.threads;
    g.unlock();
    std::thread(worker_loop, state_, std::move(work)).detach();
    return;
  }
  s.queue.push_back(std::move(work));
}

unsigned WorkerPool::threads() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->threads;
}

unsigned WorkerPool::idle() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return static_cast<unsigned>(state_->idle.size());
}

}  // namespace wv
