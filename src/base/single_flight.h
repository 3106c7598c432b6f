// One run of a piece of work at a time, shared: a caller that arrives while a run is in
// flight waits for that run and takes its result instead of starting another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace base {

template <class Result>
class SingleFlight {
 public:
  // Runs work, or joins the run in flight. A run that throws gives its joiners `failed`
  // and the exception to its own caller.
  template <class Work>
  Result run(Work&& work, const Result& failed) {
    std::unique_lock<std::mutex> g(mutex_);
    if (running_) {
      std::uint64_t joined = generation_;
      ++waiting_;
      done_.wait(g, [&] { return generation_ != joined; });
      --waiting_;
      return last_ ? *last_ : failed;
    }
    running_ = true;
    g.unlock();
    std::optional<Result> result;
    try {
      result.emplace(work());
    } catch (...) {
      finish(std::nullopt);
      throw;
    }
    finish(result);
    return std::move(*result);
  }

  // Callers waiting now for the run in flight.
  std::size_t waiting() const {
    std::lock_guard<std::mutex> g(mutex_);
    return waiting_;
  }

 private:
  void finish(const std::optional<Result>& result) {
    {
      std::lock_guard<std::mutex> g(mutex_);
      last_ = result;
      running_ = false;
      ++generation_;
    }
    done_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable done_;
  bool running_ = false;
  std::uint64_t generation_ = 0;
  std::size_t waiting_ = 0;
  std::optional<Result> last_;
};

}  // namespace base
