/*
 * Puts a downloaded package in place of the install path. It writes the package to a hidden file
 * in the same directory, flushes it, and verifies it against the signature through a read-only
 * mapping. Only then does it make the file executable, close it and rename it over the target.
 * PendingFile's destructor closes and unlinks the file on every early return, so a failure leaves
 * the target untouched.
 */
#include "facilities/updater/install.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace wv::update {
namespace fs = std::filesystem;
namespace {

// A file being written next to the install path; removed unless it was renamed into place.
class PendingFile {
 public:
  // Runs on every return path of install_package. The file is unlinked unless release() cleared
  // the path after the rename.
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  std::expected<void, std::string> create(const fs::path& target) {
    // For /opt/app/bin this gives /opt/app/.bin.update-XXXXXX. Staying in the target's directory
    // keeps the later rename within one filesystem.
    std::string name =
        (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX"));
    // mkostemp replaces the Xs in place, so it needs a writable, terminated buffer instead of the
    // string's data.
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    // With O_CLOEXEC the descriptor is not inherited by programs this process starts.
    fd_ = ::mkostemp(buf.data(), O_CLOEXEC);  // mode 0600: nothing can run it yet
    if (fd_ < 0)
      return std::unexpected("cannot write next to " + target.string() + ": " +
                             base::errno_text(errno));
    path_ = buf.data();
    return {};
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::expected<void, std::string> close() {
    // fd_ is cleared before closing, so the destructor never closes the descriptor a second time,
    // even when close fails.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
      return std::unexpected("cannot write the update: " + base::errno_text(errno));
    return {};
  }
  // Called only after the rename, so the destructor does not unlink the newly installed program.
  void release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

std::expected<void, std::string> verify_file(int fd, const MinisignPublicKey& key,
                                             const MinisignSignature& signature) {
  struct stat st {};
  if (::fstat(fd, &st) != 0)
    return std::unexpected("cannot read the update: " + base::errno_text(errno));
  // An empty file is rejected before mmap, which cannot map zero bytes.
  if (st.st_size == 0) return std::unexpected(std::string("the update package is empty"));
  auto size = static_cast<size_t>(st.st_size);
  // The whole file is mapped read-only, so the verification reads exactly the bytes on disk.
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED)
    return std::unexpected("cannot read the update: " + base::errno_text(errno));
  auto verified = verify_minisign(key, signature, {static_cast<const unsigned char*>(map), size});
  ::munmap(map, size);
  return verified;
}

void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A directory that cannot be opened is skipped: the rename has already happened, and this sync
  // is only best effort.
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

std::expected<void, std::string> install_package(const fs::path& install_path,
                                                 const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 const FillPackage& fill) {
  std::error_code ec;
  // Symbolic links are resolved, so the file a link points to is replaced rather than the link. A
  // target that does not exist yet still resolves.
  fs::path target = fs::absolute(install_path, ec);
  if (!ec) target = fs::weakly_canonical(target, ec);
  if (ec) return std::unexpected("cannot resolve " + install_path.string() + ": " + ec.message());
  // A missing target is allowed. An existing directory or other non-regular file is refused.
  if (auto st = fs::status(target, ec); fs::exists(st) && !fs::is_regular_file(st)) {
    return std::unexpected(target.string() + " is not a file");
  }

  PendingFile pending;
  if (auto made = pending.create(target); !made) return made;
  if (auto got = fill(pending.fd()); !got) return got;
  // The data is flushed before it is verified and renamed, so the rename never installs a file
  // whose contents are still unwritten.
  if (::fsync(pending.fd()) != 0)
    return std::unexpected("cannot write the update: " + base::errno_text(errno));
  // Nothing of the download is used before this check passes.
  if (auto ok = verify_file(pending.fd(), key, signature); !ok) return ok;
  if (::fchmod(pending.fd(), 0755) != 0) {
    return std::unexpected("cannot make the update executable: " + base::errno_text(errno));
  }
  // Closing is checked, because a write error may first show up at close.
  if (auto closed = pending.close(); !closed) return closed;
  if (::rename(pending.path().c_str(), target.c_str()) != 0) {
    return std::unexpected("cannot replace " + target.string() + ": " + base::errno_text(errno));
  }
  pending.release();
  // Flushes the directory so the rename itself survives a crash.
  sync_directory(target.parent_path());
  return {};
}

}  // namespace wv::update
