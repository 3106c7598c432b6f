// The parts of the session store that need no keyring: the data directory, random bytes
// and private files.
#include <unistd.h>

#include <gtest/gtest.h>

#include "unit/auth/auth_test_support.h"
#include "auth/session_store.h"
#include "config/build_config.h"

namespace lumra::auth {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(DataDir, FollowsXdgDataHomeThenHome) {
  using O = std::optional<std::string>;
  struct Case {
    O xdg, home;
    std::string parent;  // of the folder named by the identifier
  } cases[] = {
      {"/x/data", "/home/u", "/x/data/"},
      {"rel/data", "/home/u", "rel/data/"},
      {"", "/home/u", "/home/u/.local/share/"},
      {std::nullopt, "/home/u", "/home/u/.local/share/"},
      {"/bad\xff", "/home/u", "/home/u/.local/share/"},
      {std::nullopt, "", ""},
      {"", std::nullopt, ""},
      {std::nullopt, "/h\xc3", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(data_dir().string(), c.parent + build::kIdentifier)
        << c.xdg.value_or("(unset)") << " " << c.home.value_or("(unset)");
  }
}

TEST(RandomBytes, GivesTheCountAskedFor) {
  EXPECT_EQ(random_bytes(0).value(), "");
  auto a = random_bytes(32), b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
}

TEST(WritePrivateFile, WritesWholeFilesWithMode0600) {
  TempDir tmp;
  auto path = tmp.path() / "secret";
  ::umask(0);
  ASSERT_TRUE(write_private_file(path, std::string("a\0b", 3)));
  ::umask(022);
  EXPECT_EQ(testing::read_file(path), std::string("a\0b", 3));
  EXPECT_EQ(testing::mode_of(path), 0600u);

  // An existing file with other bits is replaced and ends up 0600.
  testing::write_file(path, "old content that is longer");
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  ASSERT_TRUE(write_private_file(path, "new"));
  EXPECT_EQ(testing::read_file(path), "new");
  EXPECT_EQ(testing::mode_of(path), 0600u);

  // A symbolic link in its place is replaced, not followed.
  auto target = tmp.path() / "target";
  testing::write_file(target, "keep");
  auto link = tmp.path() / "link";
  std::filesystem::create_symlink(target, link);
  ASSERT_TRUE(write_private_file(link, "secret"));
  EXPECT_EQ(testing::read_file(target), "keep");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(testing::read_file(link), "secret");

  // No temporary file is left behind.
  int entries = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) entries += e.exists();
  EXPECT_EQ(entries, 3);
}

TEST(WritePrivateFile, ReportsTheIoError) {
  TempDir tmp;
  auto written = write_private_file(tmp.path() / "missing" / "file", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "No such file or directory");
}

}  // namespace
}  // namespace lumra::auth
