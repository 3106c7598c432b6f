/*
 * Fetches the update manifest and the update package from https URLs through App::fetch_to_file.
 * Each body is first written into a fresh 0700 scratch folder, and a consumer receives it only
 * when the fetch succeeds. The manifest consumer reads the file into a string, and the package
 * consumer copies it into the caller's open descriptor. The folder is deleted when fetch returns,
 * so each consumer must finish with the file inside its callback.
 */
#include "web/facilities/updater/download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/files.h"
#include "base/text.h"

namespace wv::update {
namespace {

// 1 << 20 is 1 MiB; it caps the network body and the read of the scratch file alike.
constexpr std::uint64_t kManifestLimit = 1 << 20;  // bytes of body
// Far larger than the program file; a download past it is no package of ours.
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;

// A folder of the user's own for one download, removed with everything in it.
class ScratchFolder {
 public:
  // mkdtemp fills in the X's in place; on failure path_ stays empty, ok() is false and errno is
  // left for the caller's message.
  ScratchFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wv-update-XXXXXX").string();
    if (::mkdtemp(pattern.data())) path_ = pattern;  // mode 0700
  }
  // The error_code overload keeps the destructor from throwing; a failed removal is ignored.
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;
  bool ok() const { return !path_.empty(); }
  std::filesystem::path file() const { return path_ / "body"; }

 private:
  std::filesystem::path path_;
};

// Fetches `url` into a scratch file and hands its path to `take`; `what` names the thing
// fetched in error texts.
std::expected<void, std::string> fetch(
    const std::string& url, const FetchLimits& limits, const UpdaterOptions& options,
    const std::string& what,
    const std::function<std::expected<void, std::string>(const std::filesystem::path&)>& take) {
  ScratchFolder scratch;
  if (!scratch.ok())
    return std::unexpected("no folder for the download: " + base::errno_text(errno));
  // A body past limits.max_bytes comes back with too_large set and gets its own shorter message.
  auto got = options.app->fetch_to_file(url, limits, scratch.file());
  if (!got) {
    if (got.error().too_large) return std::unexpected(what + " is too large");
    return std::unexpected(what + ": " + got.error().text);
  }
  return take(scratch.file());
}

// Appends the whole file at `from` to the open file `fd`.
std::expected<void, std::string> append_file(const std::filesystem::path& from, int fd) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return std::unexpected("cannot read the update: " + base::errno_text(errno));
  int error = 0;
  for (;;) {
    // With a null offset sendfile reads from in's current position and advances it, at most 1 GiB
    // per call; a return of 0 is end of file and ends the loop.
    ssize_t n = ::sendfile(fd, in, nullptr, std::size_t{1} << 30);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    break;
  }
  ::close(in);
  if (error) return std::unexpected("cannot write the update: " + base::errno_text(error));
  return {};
}

}  // namespace

bool is_https(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = url[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

std::expected<std::string, std::string> fetch_manifest(const std::string& url,
                                                       const UpdaterOptions& options) {
  FetchLimits limits;
  limits.max_bytes = kManifestLimit;
  limits.timeout = options.manifest_timeout;
  std::string body;
  auto got = fetch(url, limits, options, "the update manifest",
                   [&](const std::filesystem::path& file) -> std::expected<void, std::string> {
                     // Any read failure becomes one fixed text, and body is filled only on
                     // success.
                     auto text = base::read_regular_file(file, kManifestLimit);
                     if (!text)
                       return std::unexpected(std::string("cannot read the update manifest"));
                     body = std::move(*text);
                     return {};
                   });
  if (!got) return std::unexpected(std::move(got.error()));
  return body;
}

std::expected<void, std::string> download_package(const std::string& url, int fd,
                                                  const UpdaterOptions& options) {
  FetchLimits limits;
  limits.max_bytes = kMaxPackageBytes;
  // Only the size cap and the stall time-out are set here, so a slow transfer goes on while data
  // keeps arriving.
  limits.stall_timeout = options.stall_timeout;
  // The caller's fd gets bytes only after fetch has accepted the whole body.
  return fetch(url, limits, options, "the update package",
               [fd](const std::filesystem::path& file) { return append_file(file, fd); });
}

}  // namespace wv::update
