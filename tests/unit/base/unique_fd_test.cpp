#include "base/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <utility>

#include <gtest/gtest.h>

namespace base {
namespace {

bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

// A fresh descriptor of its own (the read end of a pipe; the write end is closed at once).
int fresh_fd() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return -1;
  ::close(ends[1]);
  return ends[0];
}

TEST(UniqueFd, ClosesWhatItOwnsExactlyOnce) {
  const int a = fresh_fd();
  const int b = fresh_fd();
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  {
    UniqueFd first(a);
    UniqueFd moved(std::move(first));  // the owner changes, the descriptor stays open
    EXPECT_FALSE(first);
    EXPECT_EQ(moved.get(), a);
    EXPECT_TRUE(is_open(a));

    UniqueFd other(b);
    other = std::move(moved);  // b closes, a is other's now
    EXPECT_FALSE(is_open(b));
    EXPECT_EQ(other.get(), a);
    EXPECT_TRUE(is_open(a));

    other.reset(a);  // taking over what it holds already closes nothing
    EXPECT_TRUE(is_open(a));
  }
  EXPECT_FALSE(is_open(a));  // closed as its last owner went
}

TEST(UniqueFd, GivesUpWithoutClosing) {
  const int a = fresh_fd();
  ASSERT_GE(a, 0);
  {
    UniqueFd owner(a);
    EXPECT_EQ(owner.release(), a);
    EXPECT_FALSE(owner);
  }
  EXPECT_TRUE(is_open(a));
  UniqueFd(a).reset();
  EXPECT_FALSE(is_open(a));
}

}  // namespace
}  // namespace base
