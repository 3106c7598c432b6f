// Putting the page module where WebKit loads it from: once per build of the module, into a
// folder that only the user can change, replacing a damaged copy, and on to the next place
// when one can't be used. Modes, links and strangers' files are made by the test itself; the
// cases that need another owner run as root and give the files to an unused user id.
#include "web/detail/page_module_place.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "web/detail/page_module/protocol.h"

namespace fs = std::filesystem;

namespace {

constexpr char kId[] = "org.example.app";
constexpr uid_t kStranger = 65534;

std::string read(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
struct stat lstat_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) st.st_mode = 0;
  return st;
}
unsigned mode(const fs::path& path) {
  return lstat_of(path).st_mode & 07777;
}
ino_t inode(const fs::path& path) {
  return lstat_of(path).st_ino;
}
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += "\n  " + line;
  return text;
}

struct Outcome {
  std::expected<fs::path, std::string> folder;
  std::vector<std::string> lines;  // what was written on standard error
};

Outcome place(const std::vector<fs::path>& bases, std::string_view bytes) {
  ::testing::internal::CaptureStderr();
  auto folder = wv::place_page_module(bases, kId, bytes);
  return {std::move(folder), lines_of(::testing::internal::GetCapturedStderr())};
}

// A place for the module as WebKit must find it: every folder from the base down is a real
// folder (no link), the folders below the base the user's own with mode 0700, the module
// alone in its folder, a regular file of the user's own, 0600, with the module's bytes.
void expect_sound(const fs::path& base, const fs::path& folder, std::string_view bytes,
                  const std::string& label) {
  SCOPED_TRACE(label);
  ASSERT_EQ(folder.parent_path().parent_path(), base);
  for (const fs::path& dir : {base, folder.parent_path(), folder}) {
    EXPECT_TRUE(S_ISDIR(lstat_of(dir).st_mode)) << dir;
    EXPECT_EQ(lstat_of(dir).st_uid, geteuid()) << dir;
  }
  EXPECT_EQ(mode(folder.parent_path()), 0700u);
  EXPECT_EQ(mode(folder), 0700u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{wv::page_module::kFileName}) << "in " << folder;
  const auto file = folder / wv::page_module::kFileName;
  const auto st = lstat_of(file);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(read(file), bytes);
}

class PageModulePlace : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "page-module.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    base_ = tmpl;
  }
  void TearDown() override {
    std::error_code ec;
    // A case may leave a folder closed to its owner; open it again so that it can go.
    for (auto it = fs::recursive_directory_iterator(base_, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
    }
    fs::remove_all(base_);
  }

  // One way of spoiling a placed module, and what must come of it: the place repaired (the
  // lines say what was done) or refused (one line says which place and why, and the next
  // place is used).
  struct Layout {
    fs::path first, second, spare;  // the two bases, and a folder of the user's outside them
    fs::path app, folder, file;     // as placed under the first base
  };
  struct Case {
    const char* name;
    std::function<void(const Layout&)> spoil;
    bool refused;
    // A piece of each line expected on standard error, in order; the paths in them are
    // written as {app}, {folder} and {file}.
    std::vector<std::string> lines;
    // What must be left as it was outside the place, if anything.
    std::function<void(const Layout&)> untouched = {};
  };

  static std::string expand(std::string text, const Layout& at) {
    for (const auto& [key, path] : {std::pair<std::string, fs::path>{"{first}", at.first},
                                    {"{app}", at.app},
                                    {"{folder}", at.folder},
                                    {"{file}", at.file}}) {
      for (auto pos = text.find(key); pos != std::string::npos; pos = text.find(key))
        text.replace(pos, key.size(), path.string());
    }
    return text;
  }

  void run(const std::vector<Case>& cases) {
    const auto bytes = wv::page_module_bytes();
    int number = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const fs::path root = base_ / ("case-" + std::to_string(++number));
      Layout at{root / "first", root / "second", root / "spare", {}, {}, {}};
      for (const auto& dir : {root, at.first, at.second, at.spare})
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << dir;
      Outcome clean = place({at.first, at.second}, bytes);
      ASSERT_TRUE(clean.folder.has_value()) << clean.folder.error();
      EXPECT_EQ(clean.lines, std::vector<std::string>{}) << "a clean placement says nothing";
      at.folder = *clean.folder;
      at.app = at.folder.parent_path();
      at.file = at.folder / wv::page_module::kFileName;
      const ino_t clean_inode = inode(at.file);

      c.spoil(at);
      // Whether the spoiled module is still the file placed (mended in place, not swapped):
      // only then can its number tell a file written anew from one mended. A file removed
      // by the spoiling gives its number back to the file system, which may hand it out again.
      const bool same_file = inode(at.file) == clean_inode;
      Outcome after = place({at.first, at.second}, bytes);
      ASSERT_TRUE(after.folder.has_value()) << after.folder.error();
      expect_sound(c.refused ? at.second : at.first, *after.folder, bytes, c.name);
      if (c.refused) {
        EXPECT_EQ(after.folder->parent_path().parent_path(), at.second);
      } else {
        EXPECT_EQ(*after.folder, at.folder);
        EXPECT_NE(inode(at.file), 0u);
      }
      ASSERT_EQ(after.lines.size(), c.lines.size()) << joined(after.lines);
      for (std::size_t i = 0; i < c.lines.size(); ++i) {
        const std::string want = expand(c.lines[i], at);
        EXPECT_TRUE(after.lines[i].starts_with("wv: ")) << after.lines[i];
        EXPECT_NE(after.lines[i].find(want), std::string::npos)
            << "line: " << after.lines[i] << "\nwanted in it: " << want;
      }
      if (c.untouched) c.untouched(at);
      // A module that was spoiled in place is written anew, not mended: a stranger may hold
      // it open.
      for (const auto& line : c.lines) {
        if (line.starts_with("replaced {file}") && same_file) {
          EXPECT_NE(inode(at.file), clean_inode);
        }
      }
    }
  }

  fs::path base_;
};

TEST_F(PageModulePlace, TheBuiltModuleIsWrittenOnceAndThenReused) {
  const auto bytes = wv::page_module_bytes();
  ASSERT_GT(bytes.size(), 4u);
  EXPECT_EQ(bytes.substr(0, 4),
            "\x7f"
            "ELF");

  auto folder = wv::place_page_module(base_, kId, bytes);
  ASSERT_TRUE(folder.has_value()) << folder.error();
  EXPECT_EQ(folder->parent_path(), base_ / kId);
  const auto file = *folder / wv::page_module::kFileName;
  EXPECT_EQ(read(file), bytes);
  EXPECT_EQ(mode(*folder), 0700u);
  EXPECT_EQ(mode(file), 0600u);
  // WebKit loads every module of the folder: the module is alone in it.
  EXPECT_EQ(std::distance(fs::directory_iterator(*folder), fs::directory_iterator()), 1);

  const auto first = inode(file);
  auto again = place({base_}, bytes);
  ASSERT_TRUE(again.folder.has_value()) << again.folder.error();
  EXPECT_EQ(*again.folder, *folder);
  EXPECT_EQ(inode(file), first);  // left as it was
  EXPECT_EQ(again.lines, std::vector<std::string>{});
}

TEST_F(PageModulePlace, ADamagedCopyIsReplacedAndAnotherBuildGetsItsOwnFolder) {
  auto folder = wv::place_page_module(base_, kId, "module one");
  ASSERT_TRUE(folder.has_value()) << folder.error();
  const auto file = *folder / wv::page_module::kFileName;
  struct Damage {
    const char* name;
    std::string content;
  };
  for (const Damage& damage : {Damage{"cut short", "module"}, Damage{"changed", "module two"},
                               Damage{"emptied", ""}, Damage{"grown", "module one and more"}}) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damage.content;
    auto placed = place({base_}, "module one");
    ASSERT_TRUE(placed.folder.has_value()) << damage.name << ": " << placed.folder.error();
    EXPECT_EQ(read(file), "module one") << damage.name;
    EXPECT_EQ(placed.lines, std::vector<std::string>{"wv: replaced " + file.string() +
                                                     ": it did not hold the module"})
        << damage.name;
  }

  auto other = wv::place_page_module(base_, kId, "module two");
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_NE(*other, *folder);
  EXPECT_EQ(read(*other / wv::page_module::kFileName), "module two");
  EXPECT_EQ(read(file), "module one");  // the other build's copy stays for its processes
}

TEST_F(PageModulePlace, AnUnusablePlaceGivesWayToTheNext) {
  // A file stands where the first place's folder would be.
  std::ofstream(base_ / "blocked") << "not a folder";
  auto next = place({base_ / "blocked", base_ / "second"}, "module");
  ASSERT_TRUE(next.folder.has_value()) << next.folder.error();
  EXPECT_EQ(next.folder->parent_path().parent_path(), base_ / "second");
  EXPECT_EQ(next.lines, std::vector<std::string>{
                            "wv: page module not placed under " + (base_ / "blocked").string() +
                            ": " + (base_ / "blocked").string() + " is not a folder; trying " +
                            (base_ / "second").string()});

  // The last place's reason is the caller's to tell.
  auto none = place({base_ / "blocked"}, "module");
  ASSERT_FALSE(none.folder.has_value());
  EXPECT_NE(none.folder.error().find("blocked"), std::string::npos) << none.folder.error();
  EXPECT_EQ(none.lines, std::vector<std::string>{});

  auto bad_name = wv::place_page_module(base_, "../escape", "module");
  EXPECT_FALSE(bad_name.has_value());
  EXPECT_FALSE(fs::exists(base_.parent_path() / "escape"));
}

// Every way of letting another user's code into the folder WebKit loads from, with what the
// placement does about it. The paths are the test's own; what makes a file a stranger's here
// is only where it lies.
TEST_F(PageModulePlace, WhatOthersCouldChangeIsRepairedOrRefused) {
  const auto bytes = std::string(wv::page_module_bytes());
  auto chmod_to = [](const fs::path& path, mode_t m) { ASSERT_EQ(::chmod(path.c_str(), m), 0); };
  auto write = [](const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_TRUE(fs::exists(path));
  };
  run({
      {"the base is shared like /tmp (1777)",
       [&](const Layout& at) { chmod_to(at.first, 01777); },
       true,
       {"page module not placed under {first}: {first} can be written by its group or other "
        "users (mode 1777); trying "}},
      {"the base is open to its group (0770)",
       [&](const Layout& at) { chmod_to(at.first, 0770); },
       true,
       {"{first} can be written by its group or other users (mode 0770)"}},
      {"the application's folder is open to all (0777)",
       [&](const Layout& at) { chmod_to(at.app, 0777); },
       false,
       {"{app} could be written by its group or other users (mode 0777): made 0700"}},
      {"the module's folder is open to its group (0770) and a stranger left a module in it",
       [&](const Layout& at) {
         chmod_to(at.folder, 0770);
         write(at.folder / "extra.so", bytes);
       },
       false,
       {"{folder} could be written by its group or other users (mode 0770): made 0700",
        "removed from {folder}, which holds the module alone: extra.so"}},
      {"strangers in a private module folder: a module, a link and an empty folder",
       [&](const Layout& at) {
         write(at.folder / "extra.so", "not ours");
         fs::create_symlink(at.spare, at.folder / "elsewhere.so");
         fs::create_directory(at.folder / "empty");
       },
       false,
       {"removed from {folder}, which holds the module alone: elsewhere.so, empty, extra.so"},
       [](const Layout& at) { EXPECT_TRUE(fs::is_directory(at.spare)); }},
      {"a folder that can't be removed in the module's folder",
       [&](const Layout& at) {
         fs::create_directory(at.folder / "full");
         write(at.folder / "full" / "extra.so", bytes);
       },
       true,
       {"{folder} holds full, which can't be removed: "}},
      {"the application's folder is a link to a folder of the user's",
       [&](const Layout& at) {
         fs::rename(at.app, at.spare / "app");
         fs::create_directory_symlink(at.spare / "app", at.app);
       },
       true,
       {"{app} is a symbolic link"},
       [&](const Layout& at) {
         EXPECT_TRUE(fs::is_symlink(at.app));
         EXPECT_EQ(read(at.spare / "app" / at.folder.filename() / wv::page_module::kFileName),
                   bytes);
       }},
      {"the module's folder is a link to a folder of the user's",
       [&](const Layout& at) {
         fs::rename(at.folder, at.spare / "folder");
         fs::create_directory_symlink(at.spare / "folder", at.folder);
       },
       true,
       {"{folder} is a symbolic link"}},
      {"a file stands where the module's folder goes",
       [&](const Layout& at) {
         fs::remove_all(at.folder);
         write(at.folder, bytes);
       },
       true,
       {"{folder} is not a folder"}},
      {"the module is a link to a file with the same bytes",
       [&](const Layout& at) {
         write(at.spare / "copy.so", bytes);
         fs::remove(at.file);
         fs::create_symlink(at.spare / "copy.so", at.file);
       },
       false,
       {"replaced {file}: it was a symbolic link"},
       [&](const Layout& at) { EXPECT_EQ(read(at.spare / "copy.so"), bytes); }},
      {"the module can be read by all (0644)",
       [&](const Layout& at) { chmod_to(at.file, 0644); },
       false,
       {"replaced {file}: its mode was 0644"}},
      {"the module can be written by its group (0620)",
       [&](const Layout& at) { chmod_to(at.file, 0620); },
       false,
       {"replaced {file}: its mode was 0620"}},
      {"the module holds other bytes of the same length",
       [&](const Layout& at) {
         std::string other = bytes;
         other[other.size() / 2] ^= 1;
         write(at.file, other);
       },
       false,
       {"replaced {file}: it did not hold the module"}},
      {"a folder stands where the module goes",
       [&](const Layout& at) {
         fs::remove(at.file);
         fs::create_directory(at.file);
       },
       false,
       {"removed from {folder}, which holds the module alone: " +
        std::string(wv::page_module::kFileName)}},
  });
}

TEST_F(PageModulePlace, WhatBelongsToAnotherUserIsRefusedOrReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "cannot run on this machine: giving a file away needs root";
  auto give_away = [](const fs::path& path) {
    ASSERT_EQ(::lchown(path.c_str(), kStranger, kStranger), 0) << path;
  };
  run({
      {"the base belongs to another user",
       [&](const Layout& at) { give_away(at.first); },
       true,
       {"page module not placed under {first}: {first} belongs to another user; trying "}},
      {"the application's folder belongs to another user",
       [&](const Layout& at) { give_away(at.app); },
       true,
       {"{app} belongs to another user"}},
      {"the module's folder belongs to another user",
       [&](const Layout& at) { give_away(at.folder); },
       true,
       {"{folder} belongs to another user"}},
      {"the module belongs to another user, with the same bytes and mode 0600",
       [&](const Layout& at) { give_away(at.file); },
       false,
       {"replaced {file}: it belonged to another user"}},
  });
}

// The path given to WebKit holds no link, and no folder above the base lets another user swap
// what lies below it; a sticky folder like /tmp does not.
TEST_F(PageModulePlace, TheBaseIsReachedByItsRealPathThroughFoldersNobodyElseCanChange) {
  const auto bytes = wv::page_module_bytes();
  ASSERT_EQ(::mkdir((base_ / "real").c_str(), 0700), 0);
  fs::create_directory_symlink(base_ / "real", base_ / "link");
  auto linked = place({base_ / "link"}, bytes);
  ASSERT_TRUE(linked.folder.has_value()) << linked.folder.error();
  expect_sound(base_ / "real", *linked.folder, bytes, "a base reached through a link");
  EXPECT_EQ(linked.lines, std::vector<std::string>{});

  struct Above {
    const char* name;
    mode_t mode;
    bool refused;
  };
  for (const Above& above :
       {Above{"open to all", 0777, true}, Above{"open to its group", 0775, true},
        Above{"sticky", 01777, false}, Above{"private", 0755, false}}) {
    SCOPED_TRACE(above.name);
    const fs::path outer = base_ / ("outer-" + std::to_string(above.mode));
    ASSERT_EQ(::mkdir(outer.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((outer / "base").c_str(), 0700), 0);
    ASSERT_EQ(::chmod(outer.c_str(), above.mode), 0);
    auto placed = place({outer / "base"}, bytes);
    EXPECT_EQ(placed.folder.has_value(), !above.refused);
    if (above.refused) {
      EXPECT_EQ(placed.folder.error(), outer.string() +
                                           " can be written by its group or other users (mode " +
                                           (above.mode == 0777 ? "0777" : "0775") + ")");
      EXPECT_FALSE(fs::exists(outer / "base" / kId));
    } else {
      expect_sound(outer / "base", *placed.folder, bytes, above.name);
    }
  }
}

// A file system mounted noexec can't hold the module: said, and the next place is used. Runs
// in a child with a mount name space of its own, which needs root.
TEST_F(PageModulePlace, AFileSystemThatRunsNoCodeIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "cannot run on this machine: mounting needs root";
  const fs::path noexec = base_ / "noexec";
  const fs::path next = base_ / "next";
  ASSERT_EQ(::mkdir(noexec.c_str(), 0700), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(out[0]);
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", noexec.c_str(), "tmpfs", MS_NOEXEC | MS_NOSUID | MS_NODEV, "mode=0700") !=
            0) {
      ::_exit(77);
    }
    ::dup2(out[1], STDERR_FILENO);
    auto placed = wv::place_page_module({noexec, next}, kId, wv::page_module_bytes());
    std::string last = placed ? "placed in " + placed->string() : "refused: " + placed.error();
    last += '\n';
    (void)!::write(STDERR_FILENO, last.data(), last.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char chunk[4096];
  for (ssize_t n; (n = ::read(out[0], chunk, sizeof chunk)) > 0;) text.append(chunk, n);
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77)
    GTEST_SKIP() << "cannot run on this machine: no mount name space for a noexec file system";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 2u) << text;
  const std::string refused_folder = (noexec / kId).string() + "/page-module-";  // the hash follows
  EXPECT_TRUE(lines[0].starts_with("wv: page module not placed under " + noexec.string() + ": " +
                                   refused_folder))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" is on a file system that runs no code; trying " + next.string()))
      << lines[0];
  EXPECT_TRUE(lines[1].starts_with("placed in " + (next / kId).string() + "/page-module-"))
      << lines[1];
}

}  // namespace
