// Reading a small file that the program keeps for itself (a settings file, a stored
// secret) without ever waiting on it: a path that leads to a FIFO, a socket or a device
// is refused before it is read, and so is a file larger than the caller allows.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace wv::files {

struct ReadFailure {
  // The system's error number: ENOENT for a missing file, EFBIG for one that is too
  // large, 0 for a path that is not a regular file.
  int error_number = 0;
  // The system's text for the error number, or "not a regular file".
  std::string text;

  bool missing() const;
};

// The whole content of a regular file of at most `max_bytes` bytes. Symbolic links are
// followed. The file is opened without blocking and checked on the open descriptor
// before anything is read, so a file swapped for a FIFO in between is refused too.
std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes);

}  // namespace wv::files
