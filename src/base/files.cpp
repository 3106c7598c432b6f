/*
 * Provides file helpers for the program's own storage: bounded reads of regular files, atomic
 * replacement of a file, creation of folders with private modes, and the XDG config and data
 * folders. Failures come back as ReadFailure or FileFailure, which carry the errno and, where
 * there is one, a readable reason. Folder creation walks the path down from the root, making each
 * missing parent with a given mode before the last folder. make_private_dir can also require that
 * the last folder belong to the effective user, and it opens that folder once so the check and the
 * change of mode act on the same folder.
 */
#include "base/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace base {

namespace fs = std::filesystem;

namespace {

ReadFailure read_failure(int err) {
  return ReadFailure{err, errno_text(err)};
}

ReadFailure not_regular() {
  return ReadFailure{0, "not a regular file"};
}

std::unexpected<FileFailure> failure(std::string doing, int err, std::string reason = {}) {
  return std::unexpected(FileFailure{std::move(doing), err, std::move(reason)});
}

// Makes the folder with mode unless it is there; 0 when it is there now, else the error.
int make_missing(const fs::path& dir, unsigned mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return 0;
  // Any error other than "already there" is returned as it is; an existing path that is not a
  // folder gives ENOTDIR.
  if (errno != EEXIST) return errno;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

// Makes the missing folders above dir with mode; 0, else the error.
int make_parents(const fs::path& dir, unsigned mode) {
  fs::path partial;
  for (const fs::path& part : dir.parent_path()) {
    partial /= part;
    // Skips the root and empty parts. For /a/b/c the loop makes /a and then /a/b, and the caller
    // makes c itself.
    if (part.empty() || partial == partial.root_path()) continue;
    if (int err = make_missing(partial, mode)) return err;
  }
  return 0;
}

std::expected<fs::path, std::string> home_dir() {
  // HOME counts only when it is an absolute path; otherwise the effective user's password entry is
  // looked up, with the same rule for its home field.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home);
  }
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return fs::path(found->pw_dir);
  }
  return std::unexpected("the home directory is unknown (HOME is not set)");
}

std::expected<fs::path, std::string> base_dir(const char* variable, const char* fallback) {
  // A relative value is ignored like an unset one: with XDG_CONFIG_HOME unset and HOME=/home/u,
  // config_home gives /home/u/.config.
  if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') {
    return fs::path(value);
  }
  auto home = home_dir();
  if (!home) return std::unexpected(home.error());
  return *home / fallback;
}

}  // namespace

bool ReadFailure::missing() const {
  return error_number == ENOENT;
}

std::expected<std::string, ReadFailure> read_regular_file(const fs::path& path,
                                                          std::size_t max_bytes) {
  // A look before the open, so that no device is ever opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(read_failure(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());

  // O_NONBLOCK keeps the open from hanging if the path was swapped for a FIFO after the stat; the
  // fstat below then checks the opened file itself.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_failure(errno));
  auto fail = [fd](ReadFailure failure) {
    ::close(fd);
    return std::unexpected(std::move(failure));
  };
  if (::fstat(fd, &st) != 0) return fail(read_failure(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular());
  // A file already larger than max_bytes is refused before any read, reported as EFBIG.
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes)
    return fail(read_failure(EFBIG));

  // The size may change while the file is read: read at most one byte more than allowed.
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  char spill[4096];
  while (true) {
    // Reads fill the sized string first; once it is full, further reads go to spill, so a file
    // that grew is noticed and checked against max_bytes.
    char* target = filled < bytes.size() ? bytes.data() + filled : spill;
    std::size_t room = filled < bytes.size() ? bytes.size() - filled : sizeof spill;
    ssize_t n = ::read(fd, target, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(read_failure(errno));
    if (n == 0) break;
    if (target == spill) {
      if (filled + static_cast<std::size_t>(n) > max_bytes) return fail(read_failure(EFBIG));
      bytes.append(spill, static_cast<std::size_t>(n));
    }
    filled += static_cast<std::size_t>(n);
  }
  // Trims the string for a file that got shorter after the fstat.
  bytes.resize(filled);
  ::close(fd);
  return bytes;
}

std::string FileFailure::cause() const {
  return reason.empty() ? errno_text(error_number) : reason;
}

std::string FileFailure::text() const {
  return doing + ": " + cause();
}

std::expected<void, FileFailure> write_file_atomic(const fs::path& path, std::string_view bytes,
                                                   unsigned mode) {
  const std::string doing = "cannot write " + path.string();
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // The temporary file sits in the target's folder so that the rename stays within one file
  // system; mkostemp replaces the six X characters to make the name unique.
  std::string temp = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);  // a new file, mode 0600
  if (fd < 0) return failure(doing, errno);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    return failure(doing, err);
  };
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno);
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // The mode is set and the data synced before the rename, so the target never appears with
  // partial contents or a wrong mode.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failure(doing, err);
  }
  // The rename replaces any file at path in one step; on failure the temporary file is removed and
  // the old file stays as it was.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return failure(doing, err);
  }
  // The rename is kept only once the folder is synced; a folder that can't be is no failure
  // of the write.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    (void)::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

std::expected<void, FileFailure> make_dirs(const fs::path& dir) {
  int err = make_parents(dir, 0700);
  // Every folder this makes gets mode 0700, but the modes of existing folders are left alone.
  if (err == 0) err = make_missing(dir, 0700);
  if (err != 0) return failure("cannot create " + dir.string(), err);
  return {};
}

std::expected<void, FileFailure> make_private_dir(const fs::path& dir, PrivateDirRules rules) {
  const std::string name = dir.string();
  if (int err = make_parents(dir, rules.parents_mode)) return failure("cannot create " + name, err);

  // Without own_folder_only, an existing folder is narrowed to 0700 by its path, and its owner is
  // not checked.
  if (!rules.own_folder_only) {
    if (int err = make_missing(dir, 0700)) return failure("cannot create " + name, err);
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return failure("cannot create " + name, errno);
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
      return failure("cannot restrict " + name, errno);
    return {};
  }

  // Whatever is at the path is looked at through one descriptor, so that it can't be
  // swapped for a link between the check and the change of mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return failure("cannot create " + name, errno);
  // O_NOFOLLOW makes the open fail on a symbolic link at the last component instead of following
  // it.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return failure(name + " is not a usable directory", errno);
  struct stat st {};
  std::expected<void, FileFailure> outcome;
  if (::fstat(fd, &st) != 0) {
    outcome = failure(name + " can't be used", errno);
  } else if (st.st_uid != ::geteuid()) {
    // Error number 0 with a reason makes cause() give the reason text rather than an errno text.
    outcome = failure(name + " can't be used", 0, "it belongs to another user");
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    outcome = failure(name + " can't be used", errno);
  }
  ::close(fd);
  return outcome;
}

// True only for a single path component: not empty, not "." or "..", and with no "/" or NUL in it.
bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::expected<fs::path, std::string> config_home() {
  return base_dir("XDG_CONFIG_HOME", ".config");
}

std::expected<fs::path, std::string> data_home() {
  return base_dir("XDG_DATA_HOME", ".local/share");
}

}  // namespace base
