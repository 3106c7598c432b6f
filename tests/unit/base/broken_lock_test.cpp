// A holder that leaves by an exception marks the lock; later holders still get the value.
#include "base/broken_lock.h"

#include <stdexcept>

#include <gtest/gtest.h>

namespace {

TEST(BrokenLock, AnExceptionInsideMarksItAndTheValueStays) {
  base::BrokenLock<int> lock(1);
  {
    auto guard = lock.lock();
    EXPECT_FALSE(guard.broken());
    *guard = 2;
  }
  EXPECT_FALSE(lock.lock().broken());  // leaving normally leaves it whole
  try {
    auto guard = lock.lock();
    *guard = 3;
    throw std::runtime_error("fails while holding it");
  } catch (const std::runtime_error&) {
  }
  auto guard = lock.lock();
  EXPECT_TRUE(guard.broken());
  EXPECT_EQ(*guard, 3);
}

// An exception already on its way when the guard is taken (a destructor taking the lock
// during unwinding) is not the holder's own and does not mark it.
TEST(BrokenLock, AnExceptionAlreadyUnwindingDoesNotMarkIt) {
  base::BrokenLock<int> lock;
  struct TakesTheLock {
    base::BrokenLock<int>& lock;
    ~TakesTheLock() { *lock.lock() = 5; }
  };
  try {
    TakesTheLock taker{lock};
    throw std::runtime_error("unwinding");
  } catch (const std::runtime_error&) {
  }
  auto guard = lock.lock();
  EXPECT_FALSE(guard.broken());
  EXPECT_EQ(*guard, 5);
}

}  // namespace
