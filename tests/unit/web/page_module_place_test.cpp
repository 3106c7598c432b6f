// Putting the page module where WebKit loads it from: once per build of the module, into a
// folder of the user's own, replacing a damaged copy, and on to the next place when one fails.
#include "web/page_module_place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "web/page_module/protocol.h"

namespace fs = std::filesystem;

namespace {

// Gives each test a fresh, empty base folder under the system temp directory, so placements never
// see another test's files.
class PageModulePlace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "page-module.XXXXXX").string();
    // mkdtemp fills in the XXXXXX of the buffer in place, which is why the string's own data is
    // passed and then read back.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
  }
  // Removes the base and everything placed beneath it.
  void TearDown() override { fs::remove_all(base_); }

  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Keeps only the permission bits; a path that cannot be stat'ed reads as 0, so it fails any mode
  // check.
  static unsigned mode(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  // A path that cannot be stat'ed reads as inode 0.
  static ino_t inode(const fs::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  fs::path base_;
};

TEST_F(PageModulePlace, TheBuiltModuleIsWrittenOnceAndThenReused) {
  const auto bytes = wv::page_module_bytes();
  ASSERT_GT(bytes.size(), 4u);
  // The first four bytes are the ELF magic, so the built module is a real shared object.
  EXPECT_EQ(bytes.substr(0, 4),
            "\x7f"
            "ELF");

  // The result is a folder one level below base_/"org.example.app", holding the module file.
  auto folder = wv::place_page_module(base_, "org.example.app", bytes);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(folder->parent_path(), base_ / "org.example.app");
  const auto file = *folder / wv::page_module::kFileName;
  EXPECT_EQ(read(file), bytes);
  // Only the owner may read, write or enter the folder, and read or write the file.
  EXPECT_EQ(mode(*folder), 0700u);
  EXPECT_EQ(mode(file), 0600u);
  // WebKit loads every module of the folder: the module is alone in it.
  EXPECT_EQ(std::distance(fs::directory_iterator(*folder), fs::directory_iterator()), 1);

  const auto first = inode(file);
  auto again = wv::place_page_module(base_, "org.example.app", bytes);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, *folder);
  // An unchanged inode shows the second placement neither rewrote nor swapped the file.
  EXPECT_EQ(inode(file), first);  // left as it was
}

TEST_F(PageModulePlace, ADamagedCopyIsReplacedAndAnotherBuildGetsItsOwnFolder) {
  auto folder = wv::place_page_module(base_, "org.example.app", "module one");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  const auto file = *folder / wv::page_module::kFileName;
  struct Damage {
    const char* name;
    std::string content;
  };
  // The damages cover a shorter copy, a same-prefix longer copy, an empty one and one of other
  // bytes.
  for (const Damage& damage : {Damage{"cut short", "module"}, Damage{"changed", "module two"},
                               Damage{"emptied", ""}, Damage{"grown", "module one and more"}}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damage.content;
    auto placed = wv::place_page_module(base_, "org.example.app", "module one");
    ASSERT_TRUE(placed.has_value()) << damage.name << ": " << placed.error();
    EXPECT_EQ(read(file), "module one") << damage.name;
  }

  // Different module bytes yield a separate folder rather than overwriting the first.
  auto other = wv::place_page_module(base_, "org.example.app", "module two");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_NE(*other, *folder);
  EXPECT_EQ(read(*other / wv::page_module::kFileName), "module two");
  EXPECT_EQ(read(file), "module one");  // the other build's copy stays for its processes
}

TEST_F(PageModulePlace, AnUnusablePlaceGivesWayToTheNext) {
  // A file stands where the first place's folder would be.
  std::ofstream(base_ / "blocked") << "not a folder";
  auto folder =
      wv::place_page_module({base_ / "blocked", base_ / "second"}, "org.example.app", "module");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(folder->parent_path().parent_path(), base_ / "second");

  auto none = wv::place_page_module({base_ / "blocked"}, "org.example.app", "module");
  ASSERT_FALSE(none.has_value());
  // The error names the place that failed.
  EXPECT_NE(none.error().find("blocked"), std::string::npos) << none.error();

  // An application name holding ".." is refused, and nothing is created outside base_.
  auto bad_name = wv::place_page_module(base_, "../escape", "module");
  EXPECT_FALSE(bad_name.has_value());
  EXPECT_FALSE(fs::exists(base_.parent_path() / "escape"));
}

}  // namespace
