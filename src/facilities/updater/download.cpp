#include "facilities/updater/download.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "facilities/xdg.h"
#include "base/curl_library.h"
#include "base/text.h"

namespace wv::update {
namespace {

constexpr std::uint64_t kManifestLimit = 1 << 20;  // bytes of body
// Far larger than the program file; a download past it is no package of ours.
constexpr std::uint64_t kMaxPackageBytes = std::uint64_t{512} << 20;
constexpr long kMaxRedirects = 5;
// How long a fetching child may outlive its own time-out before it is killed: long enough to
// start the program and load the HTTP library on a busy machine.
constexpr std::chrono::milliseconds kChildGrace{5000};

constexpr std::string_view kFetchSwitch = "--wv-updater-fetch";
constexpr std::string_view kManifestKind = "manifest";
constexpr std::string_view kPackageKind = "package";
// The child's arguments: the switch, the kind, the URL, the extra certificate file (may be
// empty), the whole time-out and the stall time-out in milliseconds (0: none).
constexpr int kFetchArgc = 7;
// Set in the child's environment. A child never starts another: should a program ever run its
// own main with the child's arguments, that ends with one child instead of an endless chain.
constexpr char kInChildVariable[] = "WV_UPDATER_FETCH_CHILD";

// Where a body goes: at most `limit` bytes, each piece handed to `take` (false: stop, the
// reason in `error`).
struct Body {
  std::uint64_t limit = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  std::string error;
  std::function<bool(std::string_view, std::string&)> take;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& body = *static_cast<Body*>(user);
  const std::size_t length = size * count;
  if (body.received + length > body.limit) {
    body.too_large = true;
    return 0;
  }
  body.received += length;
  return body.take(std::string_view(data, length), body.error) ? length : 0;
}

// One request to the update server, made in this process, its body into `body`: https only,
// redirects followed to https only, the system's certificates and the application's extra one;
// nothing shared with other requests. `what` names the thing fetched in error texts.
std::expected<void, std::string> fetch_here(const std::string& url,
                                            const std::string& extra_ca_file,
                                            std::chrono::milliseconds timeout,
                                            std::chrono::milliseconds stall_timeout,
                                            const std::string& what, Body& body) {
  if (!is_https(url)) return std::unexpected(what + ": not an https URL: " + url);
  const base::curl::Library* lib = base::curl::library();
  if (!lib) return std::unexpected(what + ": " + base::curl::load_error());
  const base::curl::Library& c = *lib;
  CURL* h = c.easy_init();
  if (!h) return std::unexpected(what + ": could not start an HTTP request");
  char error[CURL_ERROR_SIZE] = {0};
  c.easy_setopt(h, CURLOPT_URL, url.c_str());
  c.easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  c.easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  c.easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  c.easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  c.easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  c.easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  if (timeout.count() > 0) c.easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (stall_timeout.count() > 0) {
    // Less than a byte a second over the whole stall time: nothing is coming.
    c.easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    c.easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                  static_cast<long>(std::max<std::int64_t>(1, stall_timeout.count() / 1000)));
  }
  // Trusted beside the system's certificates.
  if (!extra_ca_file.empty()) c.easy_setopt(h, CURLOPT_CAINFO, extra_ca_file.c_str());
  c.easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(body.limit));
  c.easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  c.easy_setopt(h, CURLOPT_WRITEDATA, &body);
  CURLcode rc = c.easy_perform(h);
  long status = 0;
  c.easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  std::string reason = error[0] ? error : c.easy_strerror(rc);
  c.easy_cleanup(h);
  if (body.too_large || rc == CURLE_FILESIZE_EXCEEDED)
    return std::unexpected(what + " is too large");
  if (!body.error.empty()) return std::unexpected(std::move(body.error));
  if (rc != CURLE_OK) return std::unexpected(what + ": " + reason);
  if (status != 200)
    return std::unexpected(what + ": the server answered with status " + std::to_string(status));
  return {};
}

bool write_all(int fd, std::string_view piece, std::string& error) {
  while (!piece.empty()) {
    ssize_t written = ::write(fd, piece.data(), piece.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) {
      error = "cannot write the update: " + base::errno_text(errno);
      return false;
    }
    piece.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

std::string_view what_of(std::string_view kind) {
  return kind == kManifestKind ? "the update manifest" : "the update package";
}

// The same request made in a child run of `options.fetch_program` (this program when empty),
// its body into `*text`, else into the file `fd`. The child's HTTP and TLS libraries and all
// they keep end with it, and it holds no descriptor of this process but its output.
std::expected<void, std::string> fetch_in_child(std::string_view kind, const std::string& url,
                                                const UpdaterOptions& options,
                                                std::chrono::milliseconds timeout,
                                                std::chrono::milliseconds stall_timeout,
                                                std::string* text, int fd) {
  const std::string what(what_of(kind));
  if (!is_https(url)) return std::unexpected(what + ": not an https URL: " + url);
  if (std::getenv(kInChildVariable) != nullptr)
    return std::unexpected(what + ": not fetched from a fetching child");
  std::string program = options.fetch_program.empty() ? std::string("/proc/self/exe")
                                                      : options.fetch_program.string();
  std::vector<std::string> argv{program,
                                std::string(kFetchSwitch),
                                std::string(kind),
                                url,
                                options.extra_ca_file,
                                std::to_string(timeout.count()),
                                std::to_string(stall_timeout.count())};
  xdg::RunOptions run;
  run.output = text;
  run.output_fd = fd;
  run.environment = {{kInChildVariable, "1"}};
  if (timeout.count() > 0) run.limit = timeout + kChildGrace;
  auto ran = xdg::run_program(argv, run);
  if (!ran) {
    // The child's own words when it ended by itself; otherwise what became of it.
    const auto& failure = ran.error();
    if (failure.exited && !failure.error_output.empty())
      return std::unexpected(failure.error_output);
    return std::unexpected(what + ": " + failure.text);
  }
  if (text != nullptr && text->size() > kManifestLimit)
    return std::unexpected(what + " is too large");
  return {};
}

std::optional<std::int64_t> milliseconds_arg(std::string_view text) {
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

bool is_fetch_request(int argc, char** argv) {
  return argc == kFetchArgc && argv[1] == kFetchSwitch;
}

// The child's side: the request the arguments describe, the body to standard output; on
// failure, one line on standard error and the status 1.
int serve_fetch_request(int argc, char** argv) {
  // The request is the updater's errand: it ends with the program that asked for it.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  auto fail = [](const std::string& text) {
    std::string line = text + "\n";
    std::string ignored;
    write_all(STDERR_FILENO, line, ignored);
    return 1;
  };
  if (!is_fetch_request(argc, argv)) return fail("not an update request");
  std::string_view kind = argv[2];
  auto timeout = milliseconds_arg(argv[5]);
  auto stall = milliseconds_arg(argv[6]);
  if ((kind != kManifestKind && kind != kPackageKind) || !timeout || !stall)
    return fail("not an update request");
  Body body;
  body.limit = kind == kManifestKind ? kManifestLimit : kMaxPackageBytes;
  body.take = [](std::string_view piece, std::string& why) {
    return write_all(STDOUT_FILENO, piece, why);
  };
  auto got = fetch_here(argv[3], argv[4], std::chrono::milliseconds(*timeout),
                        std::chrono::milliseconds(*stall), std::string(what_of(kind)), body);
  if (!got) return fail(got.error());
  return 0;
}

// A run started by fetch_in_child makes its request and ends before main runs. Whatever
// program can start such a run (the application, and any test program that runs its update
// check) thereby serves it, whatever its main function does with the arguments; a program
// that handed them to its own main instead would run itself again, and again.
__attribute__((constructor)) void serve_fetch_request_before_main(int argc, char** argv, char**) {
  if (is_fetch_request(argc, argv)) _exit(serve_fetch_request(argc, argv));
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
  std::string text;
  auto got = fetch_in_child(kManifestKind, url, options, options.manifest_timeout, {}, &text, -1);
  if (!got) return std::unexpected(std::move(got.error()));
  return text;
}

std::expected<void, std::string> download_package(const std::string& url, int fd,
                                                  const UpdaterOptions& options) {
  return fetch_in_child(kPackageKind, url, options, {}, options.stall_timeout, nullptr, fd);
}

}  // namespace wv::update
