#include "web/worker_pool.h"

namespace wv {

WorkerPool::WorkerPool(unsigned threads) {
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    stopping_ = true;
  }
  ready_.notify_all();
  // Work still running (a long network wait) must not hold the process at exit.
  for (auto& t : threads_) t.detach();
}

void WorkerPool::post(std::function<void()> work) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    queue_.push_back(std::move(work));
  }
  ready_.notify_one();
}

void WorkerPool::loop() {
  for (;;) {
    std::function<void()> work;
    {
      std::unique_lock<std::mutex> g(mutex_);
      ready_.wait(g, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

}  // namespace wv
