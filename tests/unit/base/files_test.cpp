// The program's own small files and folders over a real file system: atomic writes, folders,
// private folders, plain names and the XDG base folders.
#include "base/files.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "lumra-files-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Sets (or with none, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The file-creation mask for the life of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

unsigned mode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xffff;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(WriteFileAtomic, ReplacesTheFileWithTheModeAskedForAndLeavesNothingElse) {
  TempDir tmp;
  ScopedUmask mask(0);
  const fs::path file = tmp.path() / "entry.desktop";
  std::ofstream(file) << "an older and longer content";
  fs::permissions(file, fs::perms(0600));
  ASSERT_TRUE(base::write_file_atomic(file, "new", 0644));
  EXPECT_EQ(read(file), "new");
  EXPECT_EQ(mode_of(file), 0644u);
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST(WriteFileAtomic, AFailureSaysWhatAndWhy) {
  TempDir tmp;
  const fs::path file = tmp.path() / "missing" / "file";
  auto written = base::write_file_atomic(file, "x", 0600);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().cause(), "No such file or directory");
  EXPECT_EQ(written.error().text(),
            "cannot write " + file.string() + ": No such file or directory");
}

TEST(MakePrivateDir, MakesTheFolderTheUsersAlone) {
  TempDir tmp;
  ScopedUmask mask(0);
  struct Case {
    unsigned parents_mode;
  } cases[] = {{0700}, {0777}};
  for (const Case& c : cases) {
    const fs::path parent = tmp.path() / ("parents-" + std::to_string(c.parents_mode));
    const fs::path dir = parent / "app";
    ASSERT_TRUE(base::make_private_dir(dir, {.parents_mode = c.parents_mode}));
    EXPECT_EQ(mode_of(parent), c.parents_mode);
    EXPECT_EQ(mode_of(dir), 0700u);
  }

  // One that exists open to others is closed to them.
  const fs::path open = tmp.path() / "open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0755));
  for (bool own_only : {false, true}) {
    fs::permissions(open, fs::perms(0755));
    ASSERT_TRUE(base::make_private_dir(open, {.own_folder_only = own_only}));
    EXPECT_EQ(mode_of(open), 0700u);
  }
}

TEST(MakePrivateDir, ALinkIsFollowedUnlessOnlyAnOwnFolderWill) {
  TempDir tmp;
  const fs::path target = tmp.path() / "target";
  fs::create_directory(target);
  fs::permissions(target, fs::perms(0755));
  const fs::path link = tmp.path() / "link";
  fs::create_directory_symlink(target, link);

  auto own_only = base::make_private_dir(link, {.own_folder_only = true});
  ASSERT_FALSE(own_only);
  EXPECT_EQ(own_only.error().doing, link.string() + " is not a usable directory");
  EXPECT_EQ(mode_of(target), 0755u);

  ASSERT_TRUE(base::make_private_dir(link));
  EXPECT_EQ(mode_of(target), 0700u);
}

TEST(MakePrivateDir, AFileInThePlaceIsAFailure) {
  TempDir tmp;
  const fs::path file = tmp.path() / "file";
  std::ofstream(file) << "x";
  auto made = base::make_private_dir(file);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().text(), "cannot create " + file.string() + ": Not a directory");
  auto below = base::make_private_dir(file / "below");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().cause(), "Not a directory");
}

// Missing folders are made for the user alone; folders already there keep their mode.
TEST(MakeDirs, MakesWhatIsMissingAndLeavesWhatIsThere) {
  TempDir tmp;
  ScopedUmask mask(0);
  const fs::path shared = tmp.path() / "shared";
  fs::create_directory(shared);
  fs::permissions(shared, fs::perms(0755));
  const fs::path dir = shared / "a" / "b";
  ASSERT_TRUE(base::make_dirs(dir));
  EXPECT_EQ(mode_of(shared / "a"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(shared), 0755u);
  ASSERT_TRUE(base::make_dirs(shared));
  EXPECT_EQ(mode_of(shared), 0755u);

  const fs::path file = tmp.path() / "file";
  std::ofstream(file) << "x";
  auto below = base::make_dirs(file / "below");
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().text(),
            "cannot create " + (file / "below").string() + ": Not a directory");
}

TEST(PlainNames, RejectWhatWouldLeaveTheFolder) {
  for (const char* bad : {"", ".", "..", "a/b", "/abs"}) EXPECT_FALSE(base::is_plain_name(bad));
  EXPECT_FALSE(base::is_plain_name(std::string("a\0b", 3)));
  for (const char* good : {"app.desktop", "..hidden", "My App"}) {
    EXPECT_TRUE(base::is_plain_name(good));
  }
}

// Only an absolute XDG variable counts; else the home folder, $HOME when absolute, else the
// user database's.
TEST(XdgBaseFolders, TakeOnlyAbsoluteVariables) {
  const passwd* user = ::getpwuid(::geteuid());
  ASSERT_NE(user, nullptr);
  const std::string own_home = user->pw_dir;
  using O = std::optional<std::string>;
  struct Case {
    O xdg, home;
    std::string data, config;
  } cases[] = {
      {"/x/base", "/home/u", "/x/base", "/x/base"},
      {"relative/base", "/home/u", "/home/u/.local/share", "/home/u/.config"},
      {"", "/home/u", "/home/u/.local/share", "/home/u/.config"},
      {std::nullopt, "/home/u", "/home/u/.local/share", "/home/u/.config"},
      {std::nullopt, "relative/home", own_home + "/.local/share", own_home + "/.config"},
      {std::nullopt, std::nullopt, own_home + "/.local/share", own_home + "/.config"},
  };
  for (const Case& c : cases) {
    ScopedEnv home("HOME", c.home);
    {
      ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
      EXPECT_EQ(base::data_home().value_or("(none)"), c.data) << c.xdg.value_or("(unset)");
    }
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    EXPECT_EQ(base::config_home().value_or("(none)"), c.config) << c.xdg.value_or("(unset)");
  }
}

}  // namespace
