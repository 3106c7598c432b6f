// Opening the system browser: xdg-open found on PATH, the URL handed over as one argument.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "unit/auth/auth_test_support.h"
#include "auth/callback.h"

namespace lumra::auth {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

class Browser : public ::testing::Test {
 protected:
  // An xdg-open that records its arguments, one per line, and exits with the status.
  void fake_launcher(int status) {
    auto script = tmp_.path() / "xdg-open";
    testing::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                                    (tmp_.path() / "args").string() +
                                    "\"\necho noise\necho noise >&2\nexit " +
                                    std::to_string(status) + "\n");
    std::filesystem::permissions(script, std::filesystem::perms(0755));
  }
  TempDir tmp_;
  ScopedEnv path_{"PATH", tmp_.path().string()};
};

TEST_F(Browser, HandsTheUrlOverAsOneArgument) {
  fake_launcher(0);
  const std::string url = "https://api.example/start?success=a%20b&x=$(touch pwned);'\"` x";
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto opened = open_sign_in_browser(url);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(testing::read_file(tmp_.path() / "args"), url + "\n");
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

// The launcher, and the browser it starts, get standard input, output and error alone:
// none of the program's connections or files, whatever their close-on-exec flag.
TEST_F(Browser, TheLauncherGetsNoOtherDescriptor) {
  auto listing = tmp_.path() / "fds";
  auto script = tmp_.path() / "xdg-open";
  testing::write_file(script, "#!/bin/sh\nexec /usr/bin/python3 '" LUMRA_SOURCE_DIR
                              "/tests/support/list_fds.py' '" +
                                  listing.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  // What a library may hold open without close-on-exec: a file and a socket.
  int file = ::open("/dev/null", O_RDONLY);
  int connection = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 0);
  ASSERT_GE(connection, 0);
  auto opened = open_sign_in_browser("https://example.com/");
  ::close(file);
  ::close(connection);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(testing::read_file(listing), "0 /dev/null\n1 /dev/null\n2 /dev/null\n");
}

TEST_F(Browser, ALauncherFailureIsReported) {
  fake_launcher(3);
  auto opened = open_sign_in_browser("https://example.com/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "ما قدرنا نفتح متصفح النظام");
}

TEST_F(Browser, AMissingLauncherIsReported) {
  auto opened = open_sign_in_browser("https://example.com/");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "ما قدرنا نفتح متصفح النظام");
}

}  // namespace
}  // namespace lumra::auth
