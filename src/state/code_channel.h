// A channel of strings that holds at most one item: the hand-over of a sign-in code from a
// deep link or the loopback listener to the waiting sign-in.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace lumra::state {

class CodeChannel {
 public:
  // Sends without waiting. False when the slot is taken or the receiver has gone.
  bool try_send(std::string code) {
    std::lock_guard<std::mutex> g(mutex_);
    if (closed_ || slot_) return false;
    slot_ = std::move(code);
    ready_.notify_one();
    return true;
  }

  // Waits until an item arrives or the time is up.
  std::optional<std::string> receive_for(std::chrono::milliseconds wait) {
    std::unique_lock<std::mutex> g(mutex_);
    ready_.wait_for(g, wait, [&] { return slot_.has_value(); });
    std::optional<std::string> out = std::move(slot_);
    slot_.reset();
    return out;
  }

  // The receiver has gone: later sends are dropped.
  void close() {
    std::lock_guard<std::mutex> g(mutex_);
    closed_ = true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<std::string> slot_;
  bool closed_ = false;
};

}  // namespace lumra::state
