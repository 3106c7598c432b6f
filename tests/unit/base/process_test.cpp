// The program's own file: what an update replaces and what a restart starts.
#include "base/process.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace {

TEST(ProgramFile, IsTheRunningExecutableOrItsAppImage) {
  unsetenv("APPIMAGE");
  unsetenv("APPDIR");
  auto self = base::program_file();
  EXPECT_TRUE(self.is_absolute());
  EXPECT_EQ(self.filename(), "base_unit_tests");
  EXPECT_EQ(self, base::executable_path());

  // Run from an AppImage: its mount holds the executable, the image is the program.
  setenv("APPIMAGE", "/opt/apps/Lumra.AppImage", 1);
  setenv("APPDIR", self.parent_path().c_str(), 1);
  EXPECT_EQ(base::program_file(), "/opt/apps/Lumra.AppImage");
  // Variables inherited from another image that started this program don't count.
  setenv("APPDIR", "/tmp/.mount_Other", 1);
  EXPECT_EQ(base::program_file(), self);
  unsetenv("APPIMAGE");
  unsetenv("APPDIR");
}

// After an update has renamed a new file over the running executable, the program file is
// still its path (and not the kernel's "... (deleted)" name of the replaced file), and a
// restart runs the new file under that name.
TEST(ProgramFile, NamesTheFileThatReplacedTheRunningOne) {
  if (const char* replacement = std::getenv("PROCESS_TEST_REPLACEMENT")) {
    // The child: a copy of this program, replaced while it runs.
    auto self = base::program_file();
    ASSERT_EQ(std::rename(replacement, self.c_str()), 0);
    std::printf("PROGRAM=%s\n", base::program_file().c_str());
    std::fflush(stdout);
    base::exec_program({"new-name", "--flag"});
  }
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("process-self-" + std::to_string(getpid()));
  fs::create_directories(dir);
  fs::path copy = dir / "program";
  fs::copy_file(base::program_file(), copy, fs::copy_options::overwrite_existing);
  fs::permissions(copy, fs::perms(0755));
  fs::path replacement = dir / ".program.new";
  std::ofstream(replacement) << "#!/bin/sh\nprintf 'RESTARTED=%s %s\\n' \"$0\" \"$1\"\n";
  fs::permissions(replacement, fs::perms(0755));
  std::string command = "PROCESS_TEST_REPLACEMENT='" + replacement.string() + "' '" +
                        copy.string() +
                        "' --gtest_filter=ProgramFile.NamesTheFileThatReplacedTheRunningOne";
  std::string out;
  if (FILE* child = popen(command.c_str(), "r")) {
    char buf[512];
    while (fgets(buf, sizeof buf, child)) out += buf;
    EXPECT_EQ(pclose(child), 0) << out;
  }
  EXPECT_NE(out.find("PROGRAM=" + copy.string() + "\n"), std::string::npos) << out;
  // The script ran as the program file, with the arguments after the name.
  EXPECT_NE(out.find("RESTARTED=" + copy.string() + " --flag\n"), std::string::npos) << out;
  fs::remove_all(dir);
}

// A restart hands the new run standard input, output and error alone: nothing the old run
// held open, with close-on-exec or without.
TEST(ExecProgram, TheNewRunInheritsNoOtherDescriptor) {
  namespace fs = std::filesystem;
  fs::path listing = fs::temp_directory_path() / ("process-fds-" + std::to_string(getpid()));
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The program file is the "AppImage" of this run: the lister.
    setenv("APPIMAGE", LUMRA_SOURCE_DIR "/tests/support/list_fds.py", 1);
    setenv("APPDIR", base::program_file().parent_path().c_str(), 1);
    // What a library may hold open without close-on-exec: a file and a socket.
    if (fcntl(open("/dev/null", O_RDONLY), F_DUPFD, 3) < 0) _exit(2);
    if (fcntl(socket(AF_INET, SOCK_STREAM, 0), F_DUPFD, 3) < 0) _exit(2);
    base::exec_program({"list_fds.py", listing.string()});
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  std::ifstream in(listing);
  std::stringstream text;
  text << in.rdbuf();
  fs::remove(listing);
  std::istringstream lines(text.str());
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_LT(std::stoi(line), 3) << text.str();
  }
  EXPECT_GT(count, 0) << "nothing listed";
}

}  // namespace
