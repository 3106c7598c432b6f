#include "web/worker_pool.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace wv {

// Shared with the threads, so that a thread still inside a long task when the pool goes
// away (at exit) touches nothing freed.
struct WorkerPool::State {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<std::function<void()>> queue;
  unsigned max_threads = 1;
  unsigned keep_idle = 0;
  unsigned threads = 0;
  unsigned idle = 0;
  unsigned long idle_waits = 0;
  bool stopping = false;
  std::chrono::milliseconds linger{0};
  std::function<void()> quiet;
};

namespace {

void worker_loop(std::shared_ptr<WorkerPool::State> state) {
  std::unique_lock<std::mutex> g(state->mutex);
  bool lingered = false;
  for (;;) {
    ++state->idle;
    bool woke = state->ready.wait_for(g, state->linger,
                                      [&] { return state->stopping || !state->queue.empty(); });
    --state->idle;
    if (state->stopping) break;
    if (!woke) {
      ++state->idle_waits;
      if (state->threads > state->keep_idle) {
        lingered = true;
        break;
      }
      continue;
    }
    auto work = std::move(state->queue.front());
    state->queue.pop_front();
    g.unlock();
    work();
    work = nullptr;  // the task's captures go before the thread waits again
    g.lock();
  }
  bool last = --state->threads == 0 && state->queue.empty();
  if (!lingered || !last || !state->quiet) return;
  auto quiet = state->quiet;
  g.unlock();
  quiet();
}

}  // namespace

WorkerPool::WorkerPool(unsigned max_threads, unsigned keep_idle, std::chrono::milliseconds linger,
                       std::function<void()> quiet)
    : state_(std::make_shared<State>()) {
  state_->max_threads = max_threads ? max_threads : 1;
  state_->keep_idle = keep_idle;
  state_->linger = linger;
  state_->quiet = std::move(quiet);
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->stopping = true;
  }
  state_->ready.notify_all();
}

void WorkerPool::post(std::function<void()> work) {
  bool start = false;
  {
    std::lock_guard<std::mutex> g(state_->mutex);
    state_->queue.push_back(std::move(work));
    // Idle threads that are not yet claimed by queued work can take it; else a new one.
    if (state_->idle < state_->queue.size() && state_->threads < state_->max_threads) {
      ++state_->threads;
      start = true;
    }
  }
  if (start)
    std::thread(worker_loop, state_).detach();
  else
    state_->ready.notify_one();
}

unsigned WorkerPool::threads() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->threads;
}

unsigned long WorkerPool::idle_waits() const {
  std::lock_guard<std::mutex> g(state_->mutex);
  return state_->idle_waits;
}

}  // namespace wv
