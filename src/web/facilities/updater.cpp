/*
 * Self-update in four stages, always in this order. First `Updater::build` checks the settings and
 * decodes the minisign public key. Then `check` fetches a JSON manifest over libcurl from each
 * endpoint in turn and compares semantic versions. Next `download_and_install` parses the minisign
 * signature and streams the package into a hidden file beside the install path. It verifies that
 * file with libsodium before making it executable and renaming it into place. Last,
 * `restart_after` schedules the restart on the GLib main loop. `init_once` guards the process-wide
 * curl and sodium setup, and every entry point that touches either library calls it first.
 */
#include "web/facilities/updater.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <glib.h>
#include <sodium.h>

#include "web/app.h"

namespace wv {
namespace fs = std::filesystem;

namespace {

// Cap on the manifest body: `on_manifest` aborts the transfer once more than 1 MiB would be held
// in memory.
constexpr std::size_t kManifestLimit = 1 << 20;  // bytes
// Redirect hops followed per request; `make_easy` also limits every hop to https.
constexpr long kMaxRedirects = 5;
constexpr std::string_view kUntrusted = "untrusted comment:";
// The trailing space is part of the prefix, so `substr` after it yields exactly the comment text
// that the global signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

// Wraps a message in an unexpected; `T` only names the success type so the result converts to
// `expected<T, string>` at each return.
template <class T>
std::expected<T, std::string> fail(std::string text) {
  return std::unexpected(std::move(text));
}

// The `once_flag` makes the setup run exactly once even when several threads reach it together.
void init_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // A negative result is the only failure from `sodium_init`; 0 and 1 both mean it is ready.
    if (sodium_init() < 0) std::abort();  // no usable randomness or CPU features: nothing works
  });
}

std::string errno_text(int err) {
  return std::strerror(err);
}

// Lines without their "\n" (and a "\r" before it); a last line without "\n" counts too.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Example: "a\r\nb" gives ["a", "b"]; "a\n\nb" gives ["a", "", "b"]. "a\n" gives just ["a"],
  // because the loop ends once the text is used up, so a final newline adds no empty line.
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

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

// ---- versions ----

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Semver identifier characters: ASCII letters, digits and hyphen. An empty part, as from "1..2" or
// a trailing dot, fails.
bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Always returns at least one part ("" gives [""], "a." gives ["a", ""]), so empty pieces reach
// the identifier checks and are rejected there.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto dot = s.find('.');
    parts.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return parts;
}

std::optional<std::uint64_t> parse_number(std::string_view s) {
  // Leading zeros are refused except for "0" itself, as semver requires for the core numbers.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : s) {
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Stops before `value * 10 + digit` can exceed the maximum: "18446744073709551615" is
    // accepted, while "18446744073709551616" fails at its last digit, because 1844674407370955161
    // is greater than (max - 6) / 10.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Semver precedence of one pre-release identifier, returning -1, 0 or 1. Purely numeric
// identifiers compare numerically ("9" < "10"), numeric ranks below alphanumeric ("1" < "alpha"),
// and alphanumeric compare by byte order.
int compare_identifiers(const std::string& a, const std::string& b) {
  bool an = is_digits(a), bn = is_digits(b);
  if (an && bn) {
    // No leading zeros: the longer number is the larger.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // With equal lengths and no leading zeros, byte order is numeric order.
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (an != bn) return an ? -1 : 1;  // numeric identifiers come first
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- http ----

struct Easy {
  // curl keeps the address of `error` for the handle's lifetime. `make_easy` therefore
  // heap-allocates `Easy` and passes it around only through `unique_ptr`, so the buffer never
  // moves.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle{nullptr, curl_easy_cleanup};
  char error[CURL_ERROR_SIZE] = {0};

  std::string failure(CURLcode rc) const {
    // Prefers curl's detailed message when it wrote one, else the generic text for the code.
    return error[0] ? std::string(error) : std::string(curl_easy_strerror(rc));
  }
};

// Settings shared by manifest and package requests. Only https is allowed, also for redirects, so
// a redirect to http fails. Only the connect timeout is set here; each caller adds its own limit
// for the transfer.
std::expected<std::unique_ptr<Easy>, std::string> make_easy(const std::string& url,
                                                            const UpdaterOptions& options) {
  init_once();
  auto easy = std::make_unique<Easy>();
  easy->handle.reset(curl_easy_init());
  if (!easy->handle) return fail<std::unique_ptr<Easy>>("could not start an HTTP request");
  CURL* h = easy->handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, easy->error);
  // Keeps curl from using signals for its timeouts, which matters in a program with other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  // An empty `extra_ca_file` leaves curl's default certificate store in use.
  if (!options.extra_ca_file.empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, options.extra_ca_file.c_str());
  return easy;
}

struct ManifestSink {
  std::string body;
  bool too_large = false;
};

// Returning fewer bytes than offered makes curl abort with a write error, and `too_large` records
// why. Example: 1,048,000 bytes held plus 1,000 arriving makes 1,049,000, over 1,048,576, so the
// transfer stops.
size_t on_manifest(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<ManifestSink*>(user);
  size_t n = size * count;
  if (sink->body.size() + n > kManifestLimit) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

std::expected<std::string, std::string> fetch_manifest(const std::string& url,
                                                       const UpdaterOptions& options) {
  auto easy = make_easy(url, options);
  if (!easy) return fail<std::string>(easy.error());
  CURL* h = (*easy)->handle.get();
  ManifestSink sink;
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.manifest_timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_manifest);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  // Checked before `rc`, because the abort surfaces as a generic write error that would hide the
  // real cause.
  if (sink.too_large) return fail<std::string>("the update manifest is too large");
  if (rc != CURLE_OK) return fail<std::string>((*easy)->failure(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // Redirects are already followed, so this is the final status; anything but 200 discards the
  // body.
  if (status != 200) {
    return fail<std::string>("the update server answered with status " + std::to_string(status));
  }
  return std::move(sink.body);
}

struct FileSink {
  int fd = -1;
  // The errno of the failed write; 0 while every write succeeded.
  int error = 0;
};

size_t on_package(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<FileSink*>(user);
  size_t n = size * count, done = 0;
  // Loops over short writes and retries on EINTR, so each chunk is written completely or the
  // transfer stops with the error recorded.
  while (done < n) {
    ssize_t w = ::write(sink->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      sink->error = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
  }
  return n;
}

std::expected<void, std::string> download_to(const std::string& url, int fd,
                                             const UpdaterOptions& options) {
  auto easy = make_easy(url, options);
  if (!easy) return std::unexpected(easy.error());
  CURL* h = (*easy)->handle.get();
  FileSink sink{fd};
  // Milliseconds rounded up to whole seconds, at least 1: 60000 gives 60, 1500 gives 2, 0 gives 1.
  // At 1 byte per second, this aborts when nothing arrives for that long. No overall timeout is
  // set, so a slow but steady download may take any time.
  auto stall_s = std::max<long>(1, static_cast<long>((options.stall_timeout.count() + 999) / 1000));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_s);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_package);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(h);
  if (sink.error) return std::unexpected("cannot write the update: " + errno_text(sink.error));
  if (rc != CURLE_OK) return std::unexpected((*easy)->failure(rc));
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // A non-200 body may already be in the file; the caller's `PendingFile` removes it on return.
  if (status != 200) {
    return std::unexpected("the update download answered with status " + std::to_string(status));
  }
  return {};
}

// A file being written next to the install path; removed unless it was renamed into place.
class PendingFile {
 public:
  // Closes the descriptor if still open and unlinks the file unless `release` cleared the path, so
  // every early return in `download_and_install` removes the partial download.
  ~PendingFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // The hidden name sits in the target's own directory, so the later rename stays on one file
  // system. Example: /opt/app/tool gives /opt/app/.tool.update-XXXXXX, with the X's replaced by
  // `mkostemp` when it creates the file exclusively.
  std::expected<void, std::string> create(const fs::path& target) {
    std::string name =
        (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX"));
    std::vector<char> buf(name.begin(), name.end());
    buf.push_back('\0');
    fd_ = ::mkostemp(buf.data(), O_CLOEXEC);  // mode 0600: nothing can run it yet
    if (fd_ < 0)
      return std::unexpected("cannot write next to " + target.string() + ": " + errno_text(errno));
    path_ = buf.data();
    return {};
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  std::expected<void, std::string> close() {
    // `fd_` is cleared before closing, so the destructor never closes the descriptor a second
    // time, even if `close` fails.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return std::unexpected("cannot write the update: " + errno_text(errno));
    return {};
  }
  // After the rename the path names the installed program; clearing it keeps the destructor from
  // deleting it.
  void release() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

std::expected<void, std::string> verify_file(int fd, const MinisignPublicKey& key,
                                             const MinisignSignature& signature) {
  // Verifies through the same descriptor that was written and is later renamed, so the checked
  // bytes are the installed bytes.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected("cannot read the update: " + errno_text(errno));
  // An empty file is refused up front, since `mmap` cannot map zero bytes.
  if (st.st_size == 0) return std::unexpected(std::string("the update package is empty"));
  auto size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (map == MAP_FAILED) return std::unexpected("cannot read the update: " + errno_text(errno));
  auto verified = verify_minisign(key, signature, {static_cast<const unsigned char*>(map), size});
  ::munmap(map, size);
  return verified;
}

// An fsync of the directory makes the rename itself durable. Failures are ignored because the file
// is already in place by then.
void sync_directory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

// ---- minisign ----

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  init_once();
  // Every 4 characters decode to at most 3 bytes; the extra 3 leave room for an unpadded tail.
  // Example: 8 characters give 9 bytes of room, and the string is resized to the true length
  // after.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // No characters are skipped, and `end` must reach the last character, so whitespace or trailing
  // text makes the decode fail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail<std::string>("not valid base64");
  }
  out.resize(len);
  return out;
}

std::string minisign_key_id_text(const std::array<unsigned char, 8>& key_id) {
  // minisign stores the id little-endian and prints it as a number.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes go from last to first, high nibble then low: an id whose first byte is 01 and the rest
  // 00 prints as "0000000000000001".
  for (int i = 7; i >= 0; --i) {
    out += kHex[key_id[static_cast<size_t>(i)] >> 4];
    out += kHex[key_id[static_cast<size_t>(i)] & 15];
  }
  return out;
}

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  // Trailing empty lines are dropped first, so a file ending in blank lines still counts as one or
  // two lines.
  auto lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() == 2) {
    if (!lines[0].starts_with(kUntrusted)) {
      return fail<MinisignPublicKey>("the public key's first line is not an untrusted comment");
    }
    lines.erase(lines.begin());
  }
  if (lines.size() != 1)
    return fail<MinisignPublicKey>("the public key is not a minisign key file");
  auto raw = base64_decode(lines[0]);
  // 42 bytes: a 2-byte algorithm tag, an 8-byte key id and a 32-byte Ed25519 key, copied from
  // those offsets below.
  if (!raw || raw->size() != 42)
    return fail<MinisignPublicKey>("the public key line is not a minisign key");
  if (raw->compare(0, 2, "Ed") != 0) {
    return fail<MinisignPublicKey>("the public key is not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto lines = split_lines(text);
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  if (lines.size() != 4)
    return fail<MinisignSignature>("the signature is not a minisign signature file");
  if (!lines[0].starts_with(kUntrusted)) {
    return fail<MinisignSignature>("the signature's first line is not an untrusted comment");
  }
  auto raw = base64_decode(lines[1]);
  // 74 bytes: a 2-byte algorithm tag, an 8-byte key id and a 64-byte signature.
  if (!raw || raw->size() != 74)
    return fail<MinisignSignature>("the signature line is not a minisign signature");
  MinisignSignature sig;
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else {
    return fail<MinisignSignature>("the signature uses an unknown algorithm");
  }
  std::memcpy(sig.key_id.data(), raw->data() + 2, 8);
  std::memcpy(sig.signature.data(), raw->data() + 10, 64);
  if (!lines[2].starts_with(kTrusted)) {
    return fail<MinisignSignature>("the signature's third line is not a trusted comment");
  }
  // Kept exactly as written after the prefix; the global signature covers these bytes, so any
  // trimming would make the check fail.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) {
    return fail<MinisignSignature>("the signature's global signature is malformed");
  }
  std::memcpy(sig.global_signature.data(), global->data(), 64);
  return sig;
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::span<const unsigned char> data) {
  init_once();
  // The key ids are compared first, to give a clearer message than a failed signature check.
  if (signature.key_id != key.key_id) {
    return std::unexpected("the signature was made with another key (" +
                           minisign_key_id_text(signature.key_id) + ", expected " +
                           minisign_key_id_text(key.key_id) + ")");
  }
  int rc;
  if (signature.prehashed) {
    // minisign's prehashed mode signs an unkeyed 64-byte BLAKE2b hash of the data rather than the
    // data itself.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(signature.signature.data(), hash, sizeof hash, key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(), data.data(), data.size(),
                                     key.key.data());
  }
  if (rc != 0) return std::unexpected(std::string("the signature does not match the data"));
  // The global signature covers the 64 signature bytes followed by the trusted comment: a 10-byte
  // comment makes a 74-byte message.
  std::string global(signature.signature.begin(), signature.signature.end());
  global += signature.trusted_comment;
  if (crypto_sign_verify_detached(signature.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(global.data()),
                                  global.size(), key.key.data()) != 0) {
    return std::unexpected(std::string("the signature's trusted comment does not match"));
  }
  return {};
}

// ---- versions ----

std::expected<SemanticVersion, std::string> SemanticVersion::parse(std::string_view text) {
  // The build part is cut at the first '+', then the pre-release part at the first '-' of what
  // remains. Example: "1.2.3-rc.1+b.5" gives build "b.5", pre ["rc", "1"] and core 1, 2, 3. In
  // "1.0.0-x-y" the pre-release is ["x-y"].
  auto bad = [&] { return fail<SemanticVersion>("not a semantic version: " + std::string(text)); };
  SemanticVersion v;
  std::string_view rest = text;
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    std::string_view build = rest.substr(plus + 1);
    for (auto id : split_dots(build))
      if (!is_identifier(id)) return bad();
    v.build = std::string(build);
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      // Numeric pre-release identifiers may not have leading zeros; build identifiers have no such
      // rule.
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return bad();
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return bad();
  auto major = parse_number(core[0]), minor = parse_number(core[1]), patch = parse_number(core[2]);
  if (!major || !minor || !patch) return bad();
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

int compare_versions(const SemanticVersion& a, const SemanticVersion& b) {
  if (a.major != b.major) return a.major < b.major ? -1 : 1;
  if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
  if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
  // A pre-release ranks below the release itself.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  for (size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i)
    if (int c = compare_identifiers(a.pre[i], b.pre[i]); c != 0) return c;
  // With one list a prefix of the other, the shorter ranks lower: 1.0.0-alpha < 1.0.0-alpha.1 <
  // 1.0.0-beta < 1.0.0.
  if (a.pre.size() != b.pre.size()) return a.pre.size() < b.pre.size() ? -1 : 1;
  return 0;
}

// ---- manifest ----

std::expected<std::optional<UpdateInfo>, std::string> parse_manifest(
    std::string_view body, std::string_view current_version, std::string_view target) {
  using Out = std::optional<UpdateInfo>;
  // The running version is checked first, so a malformed one is an error whatever the manifest
  // holds.
  auto current = SemanticVersion::parse(current_version);
  if (!current) return fail<Out>("the running version: " + current.error());
  // The third argument turns off exceptions; bad JSON yields a discarded value instead.
  auto doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return fail<Out>("the update manifest is not a JSON object");
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string())
    return fail<Out>("the update manifest has no version");
  auto offered = SemanticVersion::parse(version->get_ref<const std::string&>());
  if (!offered) return fail<Out>("the update manifest: " + offered.error());
  // A version that is not newer ends here, so the platforms of such a manifest are never checked.
  if (compare_versions(*offered, *current) <= 0) return Out{};

  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object()) {
    return fail<Out>("the update manifest has no platforms");
  }
  auto entry = platforms->find(std::string(target));
  // A missing entry for this platform means no update, not an error.
  if (entry == platforms->end()) return Out{};
  if (!entry->is_object())
    return fail<Out>("the update manifest's entry for " + std::string(target) +
                     " is not an object");
  auto url = entry->find("url");
  if (url == entry->end() || !url->is_string()) {
    return fail<Out>("the update manifest's entry for " + std::string(target) + " has no url");
  }
  // A missing or null member reads as "" and a non-string as nullopt. So a non-string notes or
  // pub_date becomes "", but a non-string signature is an error. An empty signature passes here
  // and is refused by `download_and_install`.
  auto text = [](const nlohmann::json& object, const char* name) -> std::optional<std::string> {
    auto it = object.find(name);
    if (it == object.end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto signature = text(*entry, "signature");
  if (!signature) return fail<Out>("the update manifest's signature is not a text");

  UpdateInfo info;
  info.version = version->get<std::string>();
  info.notes = text(doc, "notes").value_or("");
  info.pub_date = text(doc, "pub_date").value_or("");
  info.target = std::string(target);
  info.url = url->get<std::string>();
  info.signature = std::move(*signature);
  return info;
}

// ---- the updater ----

std::expected<Updater, std::string> Updater::build(const nlohmann::json& settings,
                                                   UpdaterOptions options) {
  if (!settings.is_object()) return fail<Updater>("the updater settings are not an object");
  auto endpoints = settings.find("endpoints");
  if (endpoints == settings.end() || !endpoints->is_array() || endpoints->empty()) {
    return fail<Updater>("the updater settings list no endpoints");
  }
  Updater updater;
  for (const auto& e : *endpoints) {
    // A single endpoint that is not a string or not https rejects the whole settings.
    if (!e.is_string() || !is_https(e.get_ref<const std::string&>())) {
      return fail<Updater>("an updater endpoint is not an https URL");
    }
    updater.endpoints_.push_back(e.get<std::string>());
  }
  auto pubkey = settings.find("pubkey");
  if (pubkey == settings.end() || !pubkey->is_string()) {
    return fail<Updater>("the updater settings have no public key");
  }
  // The setting holds base64 of the whole key file, so it is decoded twice: here, then its key
  // line inside `parse_minisign_public_key`.
  auto file = base64_decode(pubkey->get_ref<const std::string&>());
  if (!file) return fail<Updater>("the updater public key is not base64");
  auto key = parse_minisign_public_key(*file);
  if (!key) return fail<Updater>(key.error());
  if (options.target.empty()) return fail<Updater>("the updater has no target platform");
  if (options.install_path.empty()) return fail<Updater>("the updater has no install path");
  updater.key_ = *key;
  updater.options_ = std::move(options);
  return updater;
}

std::expected<std::optional<UpdateInfo>, std::string> Updater::check(
    std::string_view current_version) const {
  std::string last_error = "no update endpoint";
  // Endpoints are tried in order, and a failure moves on to the next. The first success is
  // returned even when it means "no update". Example: if the first times out and the second offers
  // an older version, the result is nullopt. Only the last error is reported.
  for (const auto& endpoint : endpoints_) {
    auto body = fetch_manifest(endpoint, options_);
    if (!body) {
      last_error = body.error();
      continue;
    }
    auto update = parse_manifest(*body, current_version, options_.target);
    if (!update) {
      last_error = update.error();
      continue;
    }
    return update;
  }
  return std::unexpected(last_error);
}

std::expected<void, std::string> Updater::download_and_install(const UpdateInfo& update) const {
  // The signature is parsed and its key id checked before any download, so a package signed with
  // the wrong key costs no transfer.
  if (update.signature.empty()) return std::unexpected(std::string("the update has no signature"));
  auto signature_text = base64_decode(update.signature);
  if (!signature_text) return std::unexpected(std::string("the update signature is not base64"));
  auto signature = parse_minisign_signature(*signature_text);
  if (!signature) return std::unexpected(signature.error());
  if (signature->key_id != key_.key_id) {
    return std::unexpected("the update is signed with another key (" +
                           minisign_key_id_text(signature->key_id) + ")");
  }
  if (!is_https(update.url))
    return std::unexpected(std::string("the update package is not on https"));

  std::error_code ec;
  fs::path target = fs::absolute(options_.install_path, ec);
  // `weakly_canonical` follows symbolic links, so the rename replaces the file a link points to,
  // not the link itself.
  if (!ec) target = fs::weakly_canonical(target, ec);
  if (ec)
    return std::unexpected("cannot resolve " + options_.install_path.string() + ": " +
                           ec.message());
  // A target that does not exist yet is allowed; one that exists but is a directory or other
  // non-file is refused.
  if (auto st = fs::status(target, ec); fs::exists(st) && !fs::is_regular_file(st)) {
    return std::unexpected(target.string() + " is not a file");
  }

  PendingFile pending;
  if (auto made = pending.create(target); !made) return made;
  if (auto got = download_to(update.url, pending.fd(), options_); !got) return got;
  // Flushed to disk before verification and rename, so a crash cannot leave a renamed but
  // incomplete program.
  if (::fsync(pending.fd()) != 0)
    return std::unexpected("cannot write the update: " + errno_text(errno));
  // Nothing of the download is used before this check passes.
  if (auto ok = verify_file(pending.fd(), key_, *signature); !ok) return ok;
  // Executable bits come only after a passing verification; until then the file keeps mode 0600.
  if (::fchmod(pending.fd(), 0755) != 0) {
    return std::unexpected("cannot make the update executable: " + errno_text(errno));
  }
  if (auto closed = pending.close(); !closed) return closed;
  // `rename` replaces the target in one step; processes already running keep the old file open.
  if (::rename(pending.path().c_str(), target.c_str()) != 0) {
    return std::unexpected("cannot replace " + target.string() + ": " + errno_text(errno));
  }
  pending.release();
  sync_directory(target.parent_path());
  return {};
}

// Chosen at compile time; "linux-unknown" finds an update only if a manifest has an entry by that
// name.
std::string current_target() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "linux-riscv64";
#else
  return "linux-unknown";
#endif
}

fs::path program_file() {
  std::string exe;
  {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    // `readlink` does not terminate the name. A result that fills the whole buffer may be cut
    // short, so `exe` is then left empty.
    if (n > 0 && static_cast<size_t>(n) < buf.size())
      exe.assign(buf.data(), static_cast<size_t>(n));
  }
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
  // The mark is trimmed only when no file carries the marked name itself.
  if (exe.ends_with(kDeleted) && !fs::exists(exe, ec)) exe.resize(exe.size() - kDeleted.size());
  return exe;
}

void restart_after(const App& app, std::chrono::milliseconds delay) {
  // Clamped to 0 through 86,400,000 ms (one day) so the value fits `guint`: -5 becomes 0, and two
  // days become one.
  auto ms = static_cast<guint>(std::clamp<long long>(delay.count(), 0, 24LL * 3600 * 1000));
  // A heap copy of `app` travels as the callback data, so the caller's object need not outlive the
  // delay. The destroy callback frees it once the source is removed, and returning
  // `G_SOURCE_REMOVE` makes the timer fire only once.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        static_cast<App*>(data)->restart();
        return G_SOURCE_REMOVE;
      },
      new App(app), [](gpointer data) { delete static_cast<App*>(data); });
}

}  // namespace wv
