// A pool of worker threads that grows with demand: a task never waits for a thread while
// fewer than the bound are busy, so tasks that wait on the network cannot starve the rest.
// Threads are started when first needed and end after a while without work.
#pragma once

#include <functional>
#include <memory>

namespace wv {

class WorkerPool {
 public:
  // At most max_threads run at once; up to keep_idle idle threads stay for the next task.
  WorkerPool(unsigned max_threads, unsigned keep_idle);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> work);

  // Threads alive now (for tests).
  unsigned threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wv
