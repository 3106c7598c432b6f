// A mutual-exclusion lock with a broken mark. The mark is set when a holder leaves the
// critical section by an exception; later holders still get the value, together with the
// mark, and decide for themselves what a broken lock means.
#pragma once

#include <exception>
#include <mutex>

namespace base {

template <class T>
class BrokenLock {
 public:
  class Guard {
   public:
    Guard(BrokenLock& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool broken() const { return owner_->broken_; }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    BrokenLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  BrokenLock() = default;
  explicit BrokenLock(T value) : value_(std::move(value)) {}

  Guard lock() { return Guard(*this); }

  // For tests and for holders that detect a failure without throwing.
  void mark_broken() {
    std::lock_guard<std::mutex> g(mutex_);
    broken_ = true;
  }

 private:
  std::mutex mutex_;
  bool broken_ = false;  // guarded by mutex_
  T value_;
};

}  // namespace base
