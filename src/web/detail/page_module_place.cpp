#include "web/detail/page_module_place.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include "web/detail/page_module/protocol.h"
#include "base/diagnostic.h"
#include "base/files.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

using Placed = std::expected<fs::path, std::string>;

// FNV-1a: names the folder after the bytes, so that two builds never share one.
std::string bytes_hash(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

void say(const std::string& text) {
  base::write_stderr_line("wv: " + text);
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

using Fd = base::UniqueFd;

std::string open_failure(int parent, const fs::path& path, int err) {
  struct stat st {};
  if (fstatat(parent, path.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return path.string() + " is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return path.string() + " is not a folder";
    if (st.st_uid != geteuid()) return path.string() + " belongs to another user";
  }
  return path.string() + " can't be opened: " + base::errno_text(err);
}

// The base folder, reached from "/" by its real path without following a link: the folders
// above it belong to the system or to the user and nobody else can rename what they hold
// (not writable by others, or sticky like /tmp), and the base itself is the user's own and
// writable by nobody else. After that no other user can change where the path leads.
std::expected<Fd, std::string> open_trusted_base(const fs::path& base, fs::path& real) {
  if (!base.is_absolute()) return std::unexpected(base.string() + " is not an absolute path");
  (void)base::make_dirs(base);  // the cache folder of a fresh home may not be there yet
  char* resolved = realpath(base.c_str(), nullptr);
  if (resolved == nullptr) {
    return std::unexpected(base.string() + " can't be used: " + base::errno_text(errno));
  }
  real = resolved;
  std::free(resolved);

  const uid_t me = geteuid();
  fs::path reached = "/";
  Fd dir(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected("/ can't be opened: " + base::errno_text(errno));
  const fs::path below_root = real.relative_path();
  auto next = below_root.begin();
  const auto end = below_root.end();
  for (;;) {
    struct stat st {};
    if (fstat(dir.get(), &st) != 0) {
      return std::unexpected(reached.string() + " can't be read: " + base::errno_text(errno));
    }
    const bool is_base = next == end;
    const bool open_to_others = (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
    if (is_base) {
      if (st.st_uid != me) return std::unexpected(reached.string() + " belongs to another user");
      if (open_to_others) {
        return std::unexpected(reached.string() +
                               " can be written by its group or other users (mode " +
                               mode_text(st.st_mode) + ")");
      }
      return dir;
    }
    if (st.st_uid != me && st.st_uid != 0) {
      return std::unexpected(reached.string() + " belongs to another user");
    }
    if (open_to_others && (st.st_mode & S_ISVTX) == 0) {
      return std::unexpected(reached.string() +
                             " can be written by its group or other users (mode " +
                             mode_text(st.st_mode) + ")");
    }
    reached /= *next;
    Fd inner(openat(dir.get(), next->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!inner) return std::unexpected(open_failure(dir.get(), reached, errno));
    dir = std::move(inner);
    ++next;
  }
}

// The folder `path` in the folder `parent`, made when missing: a real folder (not a link) of
// the user's own, left writable by the user alone. A mode that let others in is taken back,
// and said.
std::expected<Fd, std::string> open_own_folder(int parent, const fs::path& path) {
  const std::string name = path.filename().string();
  if (mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected("cannot create " + path.string() + ": " + base::errno_text(errno));
  }
  Fd dir(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return std::unexpected(open_failure(parent, path, errno));
  struct stat st {};
  if (fstat(dir.get(), &st) != 0) {
    return std::unexpected(path.string() + " can't be read: " + base::errno_text(errno));
  }
  if (st.st_uid != geteuid()) return std::unexpected(path.string() + " belongs to another user");
  if ((st.st_mode & 07777) != 0700) {
    if (fchmod(dir.get(), 0700) != 0) {
      return std::unexpected(path.string() + " can't be made private: " + base::errno_text(errno));
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
      say(path.string() + " could be written by its group or other users (mode " +
          mode_text(st.st_mode) + "): made 0700");
    }
  }
  return dir;
}

// Leaves the module's folder holding nothing but the module's name: WebKit loads every
// module it finds there. Files, links and empty folders are removed, and said.
std::expected<void, std::string> remove_strangers(int folder, const fs::path& path) {
  const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = listing >= 0 ? fdopendir(listing) : nullptr;  // which then owns it
  if (dir == nullptr) {
    const int err = errno;
    if (listing >= 0) ::close(listing);
    return std::unexpected(path.string() + " can't be listed: " + base::errno_text(err));
  }
  std::vector<std::string> strangers;
  while (const dirent* entry = readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (name == page_module::kFileName &&
        !(fstatat(folder, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))) {
      continue;
    }
    strangers.emplace_back(name);
  }
  closedir(dir);
  if (strangers.empty()) return {};
  std::sort(strangers.begin(), strangers.end());
  std::string removed;
  for (const auto& name : strangers) {
    if (unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
      if ((errno != EISDIR && errno != EPERM) ||
          (unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)) {
        const int err = errno;
        if (!removed.empty())
          say("removed from " + path.string() + ", which holds the module alone: " + removed);
        return std::unexpected(path.string() + " holds " + name +
                               ", which can't be removed: " + base::errno_text(err));
      }
    }
    removed += (removed.empty() ? "" : ", ") + name;
  }
  say("removed from " + path.string() + ", which holds the module alone: " + removed);
  return {};
}

// Why the module file in `folder` must be replaced: empty when it is a regular file of the
// user's own, mode 0600, holding exactly the module's bytes; "missing" when there is none.
std::string fault_of_module_file(int folder, std::string_view bytes) {
  struct stat st {};
  if (fstatat(folder, page_module::kFileName, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? "missing" : "it can't be read: " + base::errno_text(errno);
  }
  if (S_ISLNK(st.st_mode)) return "it was a symbolic link";
  if (!S_ISREG(st.st_mode)) return "it was not a regular file";
  if (st.st_uid != geteuid()) return "it belonged to another user";
  if ((st.st_mode & 07777) != 0600) return "its mode was " + mode_text(st.st_mode);
  Fd file(openat(folder, page_module::kFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file || fstat(file.get(), &st) != 0) return "it can't be read: " + base::errno_text(errno);
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != bytes.size()) {
    return "it did not hold the module";
  }
  std::string present(bytes.size(), '\0');
  std::size_t done = 0;
  while (done < present.size()) {
    ssize_t n =
        pread(file.get(), present.data() + done, present.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done == present.size() && present == bytes ? "" : "it did not hold the module";
}

// Writes the module under a passing name in the folder above the module's (ours alone as
// well), then renames it into place: the module's folder never holds anything but a whole
// module, and placements of two processes at once never meet a file of the other's.
std::expected<void, std::string> write_module(int parent, int folder, const fs::path& file,
                                              std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  const std::string stem =
      "." + file.parent_path().filename().string() + "." + std::to_string(getpid()) + ".";
  std::string name;
  Fd out;
  for (int attempt = 0; attempt < 100 && !out; ++attempt) {
    name = stem + std::to_string(counter++);
    out = Fd(
        openat(parent, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out && errno != EEXIST) break;
  }
  auto fail = [&](int err) -> std::expected<void, std::string> {
    if (out) unlinkat(parent, name.c_str(), 0);
    return std::unexpected("cannot write " + file.string() + ": " + base::errno_text(err));
  };
  if (!out) return fail(errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(out.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  if (fchmod(out.get(), 0600) != 0 || fsync(out.get()) != 0) return fail(errno);
  if (renameat(parent, name.c_str(), folder, page_module::kFileName) != 0) return fail(errno);
  return {};
}

}  // namespace

Placed place_page_module(const fs::path& base, const std::string& identifier,
                         std::string_view bytes) {
  if (!base::is_plain_name(identifier)) return std::unexpected("the identifier is not a file name");
  fs::path real;
  auto base_dir = open_trusted_base(base, real);
  if (!base_dir) return std::unexpected(base_dir.error());
  const fs::path app_path = real / identifier;
  auto app_dir = open_own_folder(base_dir->get(), app_path);
  if (!app_dir) return std::unexpected(app_dir.error());
  const fs::path folder_path = app_path / ("page-module-" + bytes_hash(bytes));
  auto folder = open_own_folder(app_dir->get(), folder_path);
  if (!folder) return std::unexpected(folder.error());
  struct statvfs fs {};
  if (fstatvfs(folder->get(), &fs) == 0 && (fs.f_flag & ST_NOEXEC)) {
    return std::unexpected(folder_path.string() + " is on a file system that runs no code");
  }
  if (auto cleared = remove_strangers(folder->get(), folder_path); !cleared) {
    return std::unexpected(cleared.error());
  }
  const fs::path file = folder_path / page_module::kFileName;
  const std::string fault = fault_of_module_file(folder->get(), bytes);
  if (fault.empty()) return folder_path;
  if (auto written = write_module(app_dir->get(), folder->get(), file, bytes); !written) {
    return std::unexpected(written.error());
  }
  if (fault != "missing") say("replaced " + file.string() + ": " + fault);
  return folder_path;
}

Placed place_page_module(const std::vector<fs::path>& bases, const std::string& identifier,
                         std::string_view bytes) {
  std::vector<fs::path> distinct;
  for (const auto& base : bases) {
    if (std::find(distinct.begin(), distinct.end(), base) == distinct.end()) {
      distinct.push_back(base);
    }
  }
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    auto placed = place_page_module(distinct[i], identifier, bytes);
    if (placed || i + 1 == distinct.size()) return placed;
    say("page module not placed under " + distinct[i].string() + ": " + placed.error() +
        "; trying " + distinct[i + 1].string());
  }
  return std::unexpected("no folder to put it in");
}

}  // namespace wv
