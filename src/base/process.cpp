#include "base/process.h"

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

void exec_program(const std::vector<std::string>& args) {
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
