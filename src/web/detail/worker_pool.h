// A pool of worker threads that grows with demand: a task never waits for a thread while
// fewer than the bound are busy, so tasks that wait on the network cannot starve the rest.
// Threads are started when first needed and end after a while without work. A task goes to
// the thread that became idle last, so that a steady trickle of work keeps the same few
// threads busy and the others, left idle, end: after a burst the pool shrinks back even while
// work keeps coming.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace wv {

class WorkerPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    // At most this many threads run at once.
    unsigned max_threads = 1;
    // Up to this many idle threads stay for the next task however long they wait; the others
    // end after `linger` without work.
    unsigned keep_idle = 0;
    std::chrono::milliseconds linger = std::chrono::seconds(30);
    // While each task comes within this long of a thread finishing the one before (a page
    // that calls again as soon as each answer comes), a thread that finishes a task looks for
    // the next one for up to this long, giving way to other threads, before it sleeps: a task
    // handed to a thread that is awake spares the wake-up of a sleeping one, the dearest step
    // of a short task's round trip. After a task that came later than that, or that ran
    // longer, the thread sleeps at once, so a pool that is not that busy never looks.
    std::chrono::microseconds spin{0};
    // Runs on each thread that ends for want of work, once it has left the pool.
    std::function<void()> retired;
    // The pool's time (the steady clock when empty). An idle thread whose linger is over by
    // this clock ends at its own next wake-up or at the next post, whichever comes first;
    // tests give a clock they move themselves.
    std::function<Clock::time_point()> now;
  };

  explicit WorkerPool(Options options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> work);

  // Threads alive now, and of them those waiting for work (for tests).
  unsigned threads() const;
  unsigned idle() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace wv
