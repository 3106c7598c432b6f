// Reading small private files over real files, links, FIFOs and devices: whatever stands at
// the path, the read answers at once and never takes more than its bound.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <future>

#include "integration/facilities/support.h"
#include "base/files.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using base::read_regular_file;
using facility_test::TempDir;

constexpr std::size_t kLimit = 64;

class RegularFileTest : public ::testing::Test {
 protected:
  TempDir dir;

  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  // The read, run aside so that a read that would wait fails the test instead of hanging it.
  static std::expected<std::string, base::ReadFailure> read_soon(const fs::path& path,
                                                                 std::size_t limit) {
    auto read = std::async(std::launch::async, [=] { return read_regular_file(path, limit); });
    if (read.wait_for(5s) != std::future_status::ready) {
      ADD_FAILURE() << "the read of " << path << " is still waiting";
      std::abort();  // the reading thread can't be stopped
    }
    return read.get();
  }
};

TEST_F(RegularFileTest, ReadsRegularFilesUpToTheLimit) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"binary", std::string("\0\x01\xff\n", 4)},
      {"exactly the limit", std::string(kLimit, 'x')},
  };
  for (const auto& c : cases) {
    auto read = read_soon(write(c.name, c.bytes), kLimit);
    ASSERT_TRUE(read) << c.name << ": " << read.error().text;
    EXPECT_EQ(*read, c.bytes) << c.name;
  }
  // Through a symbolic link, also a relative one.
  fs::create_symlink("binary", dir.path() / "link");
  auto linked = read_soon(dir.path() / "link", kLimit);
  ASSERT_TRUE(linked) << linked.error().text;
  EXPECT_EQ(*linked, std::string("\0\x01\xff\n", 4));
}

TEST_F(RegularFileTest, RefusesWhatIsNoSmallRegularFile) {
  fs::path fifo = dir.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir.path() / "link to fifo");
  fs::create_symlink("/dev/zero", dir.path() / "zero");
  fs::create_symlink("/dev/null", dir.path() / "null");
  fs::create_directory(dir.path() / "folder");
  write("one too many", std::string(kLimit + 1, 'x'));
  // A huge file that holds no blocks: refused by its size, not by reading it.
  {
    std::ofstream(dir.path() / "huge");
    fs::resize_file(dir.path() / "huge", 300ull << 20);
  }
  fs::create_symlink("nowhere", dir.path() / "dangling");

  struct Case {
    const char* name;
    int error_number;  // 0: not a regular file
    bool missing;
  } cases[] = {
      {"fifo", 0, false},     {"link to fifo", 0, false}, {"zero", 0, false},
      {"null", 0, false},     {"folder", 0, false},       {"one too many", EFBIG, false},
      {"huge", EFBIG, false}, {"dangling", ENOENT, true}, {"absent", ENOENT, true},
  };
  for (const auto& c : cases) {
    auto read = read_soon(dir.path() / c.name, kLimit);
    ASSERT_FALSE(read) << c.name << " was read: " << read->size() << " bytes";
    EXPECT_EQ(read.error().error_number, c.error_number) << c.name;
    EXPECT_EQ(read.error().missing(), c.missing) << c.name;
    EXPECT_EQ(read.error().text,
              c.error_number ? std::string(std::strerror(c.error_number)) : "not a regular file")
        << c.name;
  }
}

}  // namespace
