// A channel that holds at most one item, for handing one value from other threads to a
// thread that waits for it: any sender tries to put it in without waiting, and the one
// receiver waits for it, for a sender's word that nothing more comes from it, or for a
// deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace base {

template <class T>
class OneSlotChannel {
 public:
  enum class Status { Received, Empty, Ended };

  // Puts item in without waiting. False, and the item dropped, when the slot is taken or the
  // receiver has gone.
  bool try_send(T item) {
    std::lock_guard<std::mutex> g(mutex_);
    if (receiver_gone_ || slot_) return false;
    slot_.emplace(std::move(item));
    ready_.notify_all();
    return true;
  }

  // A sender's word that nothing more comes: once the slot is empty, the receiver sees Ended
  // instead of waiting on.
  void end() {
    std::lock_guard<std::mutex> g(mutex_);
    ended_ = true;
    ready_.notify_all();
  }

  // Waits up to `wait` for the item: Received with item set, Ended when a sender has ended
  // and the slot is empty, Empty when the time passed.
  Status receive_for(std::chrono::steady_clock::duration wait, T& item) {
    std::unique_lock<std::mutex> g(mutex_);
    ready_.wait_for(g, wait, [&] { return slot_.has_value() || ended_; });
    if (slot_) {
      item = std::move(*slot_);
      slot_.reset();
      return Status::Received;
    }
    return ended_ ? Status::Ended : Status::Empty;
  }

  // The receiver has gone: the item waiting is dropped, and every later one too.
  void close() {
    std::lock_guard<std::mutex> g(mutex_);
    receiver_gone_ = true;
    slot_.reset();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<T> slot_;
  bool ended_ = false;
  bool receiver_gone_ = false;
};

// The receiving side of a shared channel: closes it when dropped, so that senders that still
// hold the channel drop what they send.
template <class T>
class OneSlotReceiver {
 public:
  OneSlotReceiver() : channel_(std::make_shared<OneSlotChannel<T>>()) {}
  OneSlotReceiver(OneSlotReceiver&&) = default;
  OneSlotReceiver& operator=(OneSlotReceiver&&) = default;
  ~OneSlotReceiver() {
    if (channel_) channel_->close();
  }

  typename OneSlotChannel<T>::Status receive_for(std::chrono::steady_clock::duration wait,
                                                 T& item) {
    return channel_->receive_for(wait, item);
  }

  // The sending side, to hand to senders.
  const std::shared_ptr<OneSlotChannel<T>>& channel() const { return channel_; }

 private:
  std::shared_ptr<OneSlotChannel<T>> channel_;
};

}  // namespace base
