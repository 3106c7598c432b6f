/*
 * Reads a whole file into a string only when it is a regular file no larger than max_bytes. The
 * type is checked with stat before opening and again with fstat on the opened descriptor. Failures
 * carry errno values, with EFBIG for size and 0 for a non-regular file.
 */
#include "web/files/regular_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.h"

namespace wv::files {
namespace {

ReadFailure system_failure(int err) {
  return ReadFailure{err, base::errno_text(err)};
}

ReadFailure not_regular() {
  return ReadFailure{0, "not a regular file"};
}

}  // namespace

// not_regular uses error number 0, so only a real ENOENT counts as missing.
bool ReadFailure::missing() const {
  return error_number == ENOENT;
}

std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes) {
  // A look before the open, so that no device is ever opened.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(system_failure(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular());

  // O_NONBLOCK keeps the open from blocking if a FIFO was put in place after the stat, and
  // O_NOCTTY stops a terminal from becoming the controlling one.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_failure(errno));
  auto fail = [fd](ReadFailure failure) {
    ::close(fd);
    return std::unexpected(std::move(failure));
  };
  if (::fstat(fd, &st) != 0) return fail(system_failure(errno));
  if (!S_ISREG(st.st_mode)) return fail(not_regular());
  // A size over the limit at open time fails before any read.
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > max_bytes)
    return fail(system_failure(EFBIG));

  // The size may change while the file is read: read at most one byte more than allowed.
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t filled = 0;
  char spill[4096];
  while (true) {
    // Once the buffer sized by fstat is full, further reads go to spill and are appended. For
    // example, with max 10, a file of 8 bytes that grows to 12 reads 8 bytes, then 4 into spill,
    // and 12 > 10 gives EFBIG.
    char* target = filled < bytes.size() ? bytes.data() + filled : spill;
    std::size_t room = filled < bytes.size() ? bytes.size() - filled : sizeof spill;
    ssize_t n = ::read(fd, target, room);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_failure(errno));
    if (n == 0) break;
    if (target == spill) {
      if (filled + static_cast<std::size_t>(n) > max_bytes) return fail(system_failure(EFBIG));
      bytes.append(spill, static_cast<std::size_t>(n));
    }
    filled += static_cast<std::size_t>(n);
  }
  // A file that shrank after fstat is trimmed to the bytes actually read.
  bytes.resize(filled);
  ::close(fd);
  return bytes;
}

}  // namespace wv::files
