// The small files and folders the program keeps for itself: reading one without ever waiting
// on it, writing one so that a crash leaves the old or the new content, a folder for the user
// alone, and the user's XDG base folders.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace base {

struct ReadFailure {
  // The system's error number: ENOENT for a missing file, EFBIG for one that is too
  // large, 0 for a path that is not a regular file.
  int error_number = 0;
  // The system's text for the error number, or "not a regular file".
  std::string text;

  bool missing() const;
};

// The whole content of a regular file of at most `max_bytes` bytes. Symbolic links are
// followed. A path that leads to a FIFO, a socket or a device is refused before it is read:
// the file is opened without blocking and checked on the open descriptor before anything is
// read, so a file swapped for a FIFO in between is refused too.
std::expected<std::string, ReadFailure> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes);

// A failed write or folder creation: what was done to which path, and why.
struct FileFailure {
  // What was done and to which path, as the desktop facilities say it ("cannot write <path>").
  std::string doing;
  // The system's error number, or 0 when `reason` says what was wrong.
  int error_number = 0;
  std::string reason;

  // The system's text for the error number (or the reason) alone.
  std::string cause() const;
  // "<doing>: <cause>".
  std::string text() const;
};

// Writes the whole file through a new file beside it: the bytes, then `mode`, then a sync,
// then a rename over the path, then a sync of the folder, so that a crash never leaves a
// half-written file nor loses the rename.
std::expected<void, FileFailure> write_file_atomic(const std::filesystem::path& path,
                                                   std::string_view bytes, unsigned mode);

// Creates the folder and its missing parents, each new one with mode 0700 (before the
// process's file-creation mask); folders already there keep their mode.
std::expected<void, FileFailure> make_dirs(const std::filesystem::path& dir);

// How make_private_dir treats what it finds.
struct PrivateDirRules {
  // The mode of missing parent folders, before the process's file-creation mask.
  unsigned parents_mode = 0700;
  // False: a symbolic link to a folder is followed, whoever owns the folder. True: the folder
  // must be a real folder (no symbolic link) that belongs to this user.
  bool own_folder_only = false;
};

// Creates the folder and its missing parents, and sets the folder's own mode to 0700, also
// when it existed with a wider one.
std::expected<void, FileFailure> make_private_dir(const std::filesystem::path& dir,
                                                  PrivateDirRules rules = {});

// True when the text can be used as one path component (a file or folder name): not empty,
// not "." or "..", no "/" and no NUL.
bool is_plain_name(std::string_view name);

// The user's XDG base folders as the XDG base directory rules give them: the variable when it
// holds an absolute path (a relative one is ignored, as the desktop that reads these folders
// ignores it), else the home folder ($HOME when absolute, else the user database's) with
// ".config" or ".local/share". Read at every call.
//
// Two other rules name the data folder, each kept for its readers: the session store's own
// (a relative XDG_DATA_HOME used unchanged; see auth::data_dir), which says where sessions
// saved by earlier versions lie; and GLib's g_get_user_data_dir (also takes a relative
// XDG_DATA_HOME as given, and is read once per process), which the web views' data folder
// follows so that it stays beside the folders WebKit and GIO name with the same rule.
std::expected<std::filesystem::path, std::string> config_home();
std::expected<std::filesystem::path, std::string> data_home();

}  // namespace base
