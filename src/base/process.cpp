#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace base {

std::string executable_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

std::filesystem::path program_file() {
  std::string exe = executable_path();
  // An AppImage runs from a mount of its own: the file to replace and restart is the
  // image itself. Only the variables of the image this process runs from count (a
  // program started by another AppImage inherits that one's).
  const char* image = std::getenv("APPIMAGE");
  const char* appdir = std::getenv("APPDIR");
  if (image && appdir && image[0] == '/' && appdir[0] == '/' &&
      exe.starts_with(std::string(appdir) + "/")) {
    return image;
  }
  // Once the file has been replaced, the link names the old one with this mark.
  constexpr std::string_view kDeleted = " (deleted)";
  std::error_code ec;
  if (exe.ends_with(kDeleted) && !std::filesystem::exists(exe, ec))
    exe.resize(exe.size() - kDeleted.size());
  return exe;
}

namespace {

// Marks every descriptor from `first` on close-on-exec, whoever opened it (libraries keep
// sockets and files open without the flag); until the exec they stay usable.
void close_on_exec_from(unsigned first) {
  if (::close_range(first, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  // A kernel without the flag (before 5.11): each open descriptor in turn.
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd < static_cast<long>(first) || fd == own)
      continue;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

void exec_program(const std::vector<std::string>& args) {
  // The new run starts with standard input, output and error alone.
  close_on_exec_from(3);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The program's file as it is named now: after an update, /proc/self/exe would start
  // the replaced program again.
  auto program = program_file();
  if (!program.empty()) ::execv(program.c_str(), argv.data());
  ::execv("/proc/self/exe", argv.data());
  ::_exit(1);
}

}  // namespace base
