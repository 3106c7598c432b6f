// A pool of worker threads that grows with demand: a task never waits for a thread while
// fewer than the bound are busy, so tasks that wait on the network cannot starve the rest.
// Threads are started when first needed and end after a while without work.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace wv {

class WorkerPool {
 public:
  // At most max_threads run at once; up to keep_idle idle threads stay for the next task,
  // the others end after `linger` without work. When the last thread has ended so, `quiet`
  // runs on it: the pool has had nothing to do for a while.
  WorkerPool(unsigned max_threads, unsigned keep_idle,
             std::chrono::milliseconds linger = std::chrono::seconds(30),
             std::function<void()> quiet = nullptr);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> work);

  // Threads alive now (for tests).
  unsigned threads() const;
  // Times so far that an idle thread waited `linger` without work (for tests).
  unsigned long idle_waits() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wv
