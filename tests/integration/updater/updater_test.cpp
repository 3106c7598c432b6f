// The updater against the stand-in's update host over real https: manifests and packages
// are files in a temporary folder, signed with minisign key pairs made for the test, and
// the install target is a file of the test's own.
#include "facilities/updater.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "support/ports.h"
#include "support/standin.h"
#include "support/web_fixture.h"
#include "app/commands.h"
#include "app/update_check.h"
#include "facilities/notifications.h"
#include "facilities/updater/download.h"
#include "base/process.h"
#include "config/build_config.h"
// Last: it brings Xlib, whose macros would trouble the headers above.
#include "integration/facilities/support.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const fs::path kCert = fs::path(LUMRA_BINARY_DIR) / "devcerts" / "cert.pem";
// The platform key that manifests list a release under. A manifest whose only entry is another
// platform offers nothing.
constexpr char kTarget[] = "linux-x86_64";
// The version every check is made against. In the first test, 1.0.2 and 1.1.0-beta.1 count as
// newer, while 1.0.1, 1.0.0 and 1.0.1-rc.2 do not.
constexpr char kRunning[] = "1.0.1";
// The install target's content before any update; expect_untouched compares the target against it.
constexpr char kOld[] = "#!/bin/sh\necho old\n";
// The content of every good package, which an install must leave in the target.
constexpr char kNew[] = "#!/bin/sh\necho new\n";
// Set in the copy of this program that the whole-check test runs: the stand-in's port.
constexpr char kChildPort[] = "UPDATER_TEST_CHILD_PORT";

// Reads the whole file as bytes. If the file can't be opened, nothing is inserted into the stream
// and the result is an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates or truncates the file, so an empty view leaves an empty file, as the empty-package case
// needs.
void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

// Standard padded base64, the form the manifest's signature field carries.
std::string base64(std::string_view bytes) {
  // The encoded length counts a terminating NUL: 3 bytes give 4 characters plus the NUL, a buffer
  // of 5.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Runs a program with no input and its output dropped; its exit status.
int run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  // In the child, all three standard descriptors go to /dev/null, so minisign reads no input and
  // prints nothing into the test's output.
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // execvp looks the program up on PATH. Reaching _exit means exec failed, and 127 makes the
    // callers' check against 0 fail without running the test's exit handlers in the child.
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A program ended by a signal gives -1, which also fails the callers' checks against 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using testsupport::free_port;

// The two files of a minisign key pair. pub_text's text is what options passes as the updater's
// public key.
struct KeyPair {
  fs::path pub, key;
  std::string pub_text() const { return read_file(pub); }
};

KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
  // -W makes a key without a password, so signing needs no input. -f overwrites files left under
  // the same name. EXPECT is used because ASSERT cannot appear in a function that returns a value.
  EXPECT_EQ(run({"minisign", "-G", "-W", "-f", "-p", k.pub, "-s", k.key}), 0);
  return k;
}

// The text of the signature file minisign makes for `file`.
std::string sign(const KeyPair& k, const fs::path& file, bool legacy = false) {
  // The signature is written beside the file and removed once read, so the download folder holds
  // only what a test publishes.
  fs::path out = file.string() + ".minisig";
  // -t sets the trusted comment "test release", which the trusted-comment case later alters in the
  // signature text.
  std::vector<std::string> argv = {"minisign", "-S", "-s", k.key, "-m",
                                   file,       "-x", out,  "-t",  "test release"};
  // -l asks for minisign's legacy signature format; the well-signed test installs with both
  // formats.
  if (legacy) argv.push_back("-l");
  EXPECT_EQ(run(argv), 0);
  std::string text = read_file(out);
  fs::remove(out);
  return text;
}

class UpdateHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // In the copy started by the restart test, no host or keys are set up; the copy only runs its
    // application.
    if (std::getenv(kChildPort)) return;  // the restarted program of the test below
    ASSERT_TRUE(fs::exists(kCert)) << kCert << " is made by the local build's configure";
    ASSERT_GE(sodium_init(), 0);
    // The process id in the name keeps the folders of concurrent runs apart.
    root_ = fs::temp_directory_path() / ("lumra-updater-" + std::to_string(getpid()));
    fs::create_directories(root_ / "updates" / "download");
    keys_ = new KeyPair(make_key_pair(root_, "release"));
    testsupport::StandInOptions host;
    host.updates_dir = (root_ / "updates").string();
    host.log = (root_ / "devserver.log").string();
    auto started = testsupport::StandInProcess::start(host);
    ASSERT_TRUE(started) << "the stand-in did not start: " << started.error() << "\n"
                         << read_file(root_ / "devserver.log");
    server_ = std::move(*started);
    // The port is kept so origin() can build URLs and the restart test can hand it to its copy.
    port_ = server_->port();
  }

  static void TearDownTestSuite() {
    // The host is stopped before its folder is removed.
    server_.reset();
    delete keys_;
    std::error_code ec;
    // The error_code form keeps a failed removal from throwing during teardown.
    fs::remove_all(root_, ec);
  }

  void SetUp() override {
    if (std::getenv(kChildPort)) return;
    // Removes the packages, signatures, redirect files and manifest of earlier tests, so each test
    // starts with an empty download folder.
    for (auto& entry : fs::directory_iterator(root_ / "updates" / "download"))
      fs::remove_all(entry.path());
    // The folder is named after the running test and is wiped and recreated, so no test sees
    // another's install target.
    install_dir_ =
        root_ /
        ("install-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(install_dir_);
    fs::create_directories(install_dir_);
    target_ = install_dir_ / "lumra";
    write_file(target_, kOld);
    // The original is 0700 and an installed package is 0755, so the mode tells an untouched target
    // from a replaced one.
    fs::permissions(target_, fs::perms(0700));
  }

  static std::string origin() { return "https://updates.lumra.localhost:" + std::to_string(port_); }
  static std::string endpoint() { return origin() + "/download/latest.json"; }

  // Runs `body` with the updater trusting the stand-in's test certificate beside the system's
  // unless told not to.
  void with_trust(const std::function<void()>& body, bool trust_test_certificate = true) {
    // Only options() reads the flag, so only options built inside body see it. It is set back to
    // true afterwards for the calls that follow.
    trust_test_certificate_ = trust_test_certificate;
    body();
    trust_test_certificate_ = true;
  }

  // The test host's manifest, releases signed with `keys`, and the test's own install target.
  wv::UpdaterOptions options(const KeyPair& keys) const {
    wv::UpdaterOptions o;
    o.endpoints = {endpoint()};
    o.public_key = keys.pub_text();
    o.target = kTarget;
    o.install_path = target_;
    if (trust_test_certificate_) o.extra_ca_file = kCert.string();
    o.manifest_timeout = std::chrono::seconds(10);
    o.stall_timeout = std::chrono::seconds(10);
    return o;
  }

  wv::Updater updater(const wv::UpdaterOptions& o) const {
    auto built = wv::Updater::build(o);
    EXPECT_TRUE(built.has_value()) << built.error();
    return std::move(built).value();
  }

  // Puts a package on the host; its URL.
  static std::string publish(const std::string& name, std::string_view content) {
    // Files in the download folder are served under /download/, so the returned URL names the file
    // just written.
    write_file(root_ / "updates" / "download" / name, content);
    return origin() + "/download/" + name;
  }
  // The path on disk of a file served under /download/, for signing, overwriting or removing it.
  static fs::path published(const std::string& name) {
    return root_ / "updates" / "download" / name;
  }

  // latest.json is the file that endpoint() names.
  static void write_manifest(const json& manifest) {
    write_file(root_ / "updates" / "download" / "latest.json", manifest.dump());
  }
  // The signature text is base64-encoded into the entry. An empty signature leaves the field out,
  // which the no-signature case relies on.
  static json manifest(const std::string& version, const std::string& url,
                       const std::string& signature) {
    json entry = {{"url", url}};
    if (!signature.empty()) entry["signature"] = base64(signature);
    return {{"version", version},
            {"notes", "Fixes"},
            {"pub_date", "2025-06-01T10:00:00Z"},
            {"platforms", {{kTarget, entry}}}};
  }

  // The install folder holds the target alone, unchanged.
  void expect_untouched() const {
    // The mode is masked to its permission bits before comparing with 0700.
    EXPECT_EQ(read_file(target_), kOld);
    EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0700));
    std::vector<std::string> names;
    // Only the target may remain: no temporary, partial or backup file beside it.
    for (auto& e : fs::directory_iterator(install_dir_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"lumra"});
  }

  static fs::path root_;
  static KeyPair* keys_;
  static int port_;
  static std::unique_ptr<testsupport::StandInProcess> server_;
  fs::path install_dir_, target_;
  bool trust_test_certificate_ = true;
};

fs::path UpdateHost::root_;
KeyPair* UpdateHost::keys_ = nullptr;
int UpdateHost::port_ = 0;
std::unique_ptr<testsupport::StandInProcess> UpdateHost::server_;

TEST_F(UpdateHost, OnlyANewerReleaseForThisPlatformIsOffered) {
  with_trust([&] {
    auto up = updater(options(*keys_));
    const std::string url = origin() + "/download/lumra-next";
    // "sig" is not a real signature. Offering an update here depends only on version and platform,
    // not on verification.
    struct Case {
      json manifest;
      bool offered;
    } cases[] = {
        {manifest("1.0.1", url, "sig"), false},
        {manifest("1.0.0", url, "sig"), false},
        {manifest("1.0.1-rc.2", url, "sig"), false},
        {manifest("1.0.2", url, "sig"), true},
        {manifest("1.1.0-beta.1", url, "sig"), true},
        {{{"version", "2.0.0"}, {"platforms", {{"linux-aarch64", {{"url", url}}}}}}, false},
    };
    // One updater checks each manifest in turn, so each check must fetch the manifest again from
    // the host.
    for (const auto& c : cases) {
      write_manifest(c.manifest);
      auto got = up.check(kRunning);
      // The outer value says the check itself worked; the inner one says whether an update is
      // offered.
      ASSERT_TRUE(got.has_value()) << c.manifest.dump() << ": " << got.error();
      EXPECT_EQ(got->has_value(), c.offered) << c.manifest.dump();
      if (c.offered && got->has_value()) {
        EXPECT_EQ((*got)->version, c.manifest["version"]);
        EXPECT_EQ((*got)->url, url);
        EXPECT_EQ((*got)->notes, "Fixes");
        // The signature comes back as the manifest's base64 text, unverified at check time.
        EXPECT_EQ((*got)->signature, base64("sig"));
      }
    }
  });
}

TEST_F(UpdateHost, FailedChecksAreErrorValues) {
  // A port from free_port has nothing listening, so connecting to it fails.
  const std::string closed =
      "https://updates.lumra.localhost:" + std::to_string(free_port()) + "/download/latest.json";
  const json good = manifest("9.0.0", origin() + "/download/p", "sig");
  struct Case {
    const char* what;
    std::string endpoint;
    std::function<void()> prepare;
    bool trust_test_certificate = true;
  } cases[] = {
      {"unreachable endpoint", closed, [&] { write_manifest(good); }},
      {"no manifest (404)", endpoint(), [] { fs::remove(published("latest.json")); }},
      {"manifest not JSON", endpoint(), [] { write_file(published("latest.json"), "<html>"); }},
      {"manifest without version", endpoint(),
       [] {
         // Valid JSON with no version field must still be an error, not "no update".
         write_manifest({{"platforms", json::object()}});
       }},
      {"certificate not trusted", endpoint(), [&] { write_manifest(good); }, false},
  };
  // Each case prepares the host's state, then checks from a fresh updater with the case's single
  // endpoint.
  for (const auto& c : cases) {
    with_trust(
        [&] {
          c.prepare();
          auto o = options(*keys_);
          o.endpoints = {c.endpoint};
          auto got = updater(o).check(kRunning);
          EXPECT_FALSE(got.has_value()) << c.what;
        },
        c.trust_test_certificate);
  }
  // The final check shows that each failure came from its case's state, not from the host.
  with_trust([&] {
    // The same host answers once the manifest is there and the certificate trusted.
    write_manifest(good);
    auto got = updater(options(*keys_)).check(kRunning);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got->has_value());
  });
}

// Each request runs in a child run of the program: the HTTP and TLS libraries stay out of
// the program, and the child holds none of the program's descriptors (a session file, a
// listening socket) and ends as its request does.
TEST_F(UpdateHost, RequestsRunInAChildThatHoldsNothingOfTheProgram) {
  with_trust([&] {
    write_manifest(manifest("9.0.0", origin() + "/download/p", "sig"));
    auto got = updater(options(*keys_)).check(kRunning);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_TRUE(got->has_value());
    // /proc/self/maps lists the shared objects mapped into this process. No libcurl entry means
    // the check did not load the HTTP library here.
    EXPECT_EQ(read_file("/proc/self/maps").find("libcurl"), std::string::npos)
        << "the check loaded the HTTP library into the program";
  });

  // A descriptor the program holds open across exec, as a careless library might.
  const fs::path secret = install_dir_ / "session.secret";
  write_file(secret, "token");
  // The descriptor is opened without O_CLOEXEC, and the next assertion confirms that, so a plain
  // fork and exec would pass it to the child.
  int held = open(secret.c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(fcntl(held, F_GETFD) & FD_CLOEXEC, 0);
  // fetch_program is replaced by a shell script, and fetch_manifest runs it as the child. Each
  // case checks how the script's output, exit status or death becomes the result.
  const fs::path fetcher = install_dir_ / "fetcher";
  struct Case {
    const char* what;
    const char* script;
    std::function<void(const std::expected<std::string, std::string>&)> expect;
  } cases[] = {
      {"the child's descriptors and environment",
       "ls -l /proc/self/fd/\necho \"marked: $WV_UPDATER_FETCH_CHILD\"\n",
       [&](const auto& got) {
         ASSERT_TRUE(got.has_value()) << got.error();
         // Listing /proc/self/fd shows at least the link of the directory being read. The secret
         // file's name must not appear, and the child must see the marker variable set to 1.
         EXPECT_NE(got->find("/proc/"), std::string::npos) << *got;
         EXPECT_EQ(got->find(secret.filename().string()), std::string::npos) << *got;
         EXPECT_NE(got->find("marked: 1"), std::string::npos) << *got;
       }},
      {"the child's own failure", "echo 'the update manifest: refused' >&2\nexit 1\n",
       [](const auto& got) {
         ASSERT_FALSE(got.has_value());
         // The child's one line of standard error, minus its newline, becomes the whole error
         // text.
         EXPECT_EQ(got.error(), "the update manifest: refused");
       }},
      {"a child killed", "echo partial\nkill -KILL $$\n",
       [&](const auto& got) {
         ASSERT_FALSE(got.has_value());
         // Output written before a kill does not count as a manifest. The error names the program
         // and signal 9.
         EXPECT_EQ(got.error(),
                   "the update manifest: " + fetcher.string() + " was killed by signal 9");
       }},
      {"a child that never ends", "exec sleep 120\n",
       [](const auto& got) {
         ASSERT_FALSE(got.has_value());
         // exec makes sleep the child itself. With the 100 ms limit below, the fetch gives up long
         // before the 120 s sleep ends.
         EXPECT_NE(got.error().find("did not finish within"), std::string::npos) << got.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(fetcher, std::string("#!/bin/sh\n") + c.script);
    fs::permissions(fetcher, fs::perms::owner_all);
    auto o = options(*keys_);
    o.fetch_program = fetcher;
    o.manifest_timeout = std::chrono::milliseconds(100);
    c.expect(wv::update::fetch_manifest(endpoint(), o));
  }
  close(held);

  // A child never starts another, whatever its main function made of its arguments.
  setenv("WV_UPDATER_FETCH_CHILD", "1", 1);
  auto nested = wv::update::fetch_manifest(endpoint(), options(*keys_));
  unsetenv("WV_UPDATER_FETCH_CHILD");
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error(), "the update manifest: not fetched from a fetching child");
}

// The manifest may fill 1 MiB of body (the response head not counted); one byte more is
// refused.
TEST_F(UpdateHost, TheManifestIsReadUpToOneMebibyte) {
  with_trust([&] {
    const std::string body = manifest("1.0.2", origin() + "/download/p", "sig").dump();
    // 1 << 20 is 1048576 bytes.
    const std::size_t limit = std::size_t{1} << 20;
    for (std::size_t extra : {0, 1}) {
      SCOPED_TRACE(extra ? "one byte over" : "exactly 1 MiB");
      // Trailing white space keeps the JSON valid.
      write_file(published("latest.json"), body + std::string(limit + extra - body.size(), ' '));
      auto got = updater(options(*keys_)).check(kRunning);
      if (extra == 0) {
        ASSERT_TRUE(got.has_value()) << got.error();
        EXPECT_TRUE(got->has_value());
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error(), "the update manifest is too large");
      }
    }
  });
}

TEST_F(UpdateHost, LaterEndpointsAreTriedWhenOneFails) {
  with_trust([&] {
    write_manifest(manifest("1.2.0", origin() + "/download/p", "sig"));
    auto o = options(*keys_);
    // Tried in order: a port with nothing listening, a missing file (404), then the real manifest.
    // The result must come from the third.
    o.endpoints = {
        "https://updates.lumra.localhost:" + std::to_string(free_port()) + "/latest.json",
        origin() + "/download/missing.json", endpoint()};
    auto got = updater(o).check(kRunning);
    ASSERT_TRUE(got.has_value()) << got.error();
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->version, "1.2.0");
  });
}

// Update hosts often send their files on to another address: the manifest and the package
// are followed there, over https.
TEST_F(UpdateHost, ManifestAndPackageAreFollowedWhereTheyMoved) {
  with_trust([&] {
    std::string url = publish("lumra-1.0.2", kNew);
    // The manifest names old-name, not the signed package. The install can only get the right
    // bytes if old-name.redirect is followed to the real package.
    write_file(published("moved.json"), manifest("1.0.2", origin() + "/download/old-name",
                                                 sign(*keys_, published("lumra-1.0.2")))
                                            .dump());
    // The .redirect files move latest.json to moved.json and old-name to the published package.
    // Both the manifest and the package must be followed for the install to succeed.
    write_file(published("latest.json.redirect"), origin() + "/download/moved.json");
    write_file(published("old-name.redirect"), url);
    auto up = updater(options(*keys_));
    auto update = up.check(kRunning);
    ASSERT_TRUE(update.has_value()) << update.error();
    ASSERT_TRUE(update->has_value());
    auto installed = up.download_and_install(**update);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(read_file(target_), kNew);
  });
}

TEST_F(UpdateHost, AWellSignedPackageReplacesTheTarget) {
  with_trust([&] {
    // Both minisign signature formats, plain and legacy -l, must install. The target is reset to
    // the old content and mode each round.
    for (bool legacy : {false, true}) {
      write_file(target_, kOld);
      fs::permissions(target_, fs::perms(0700));
      std::string url = publish("lumra-1.0.2", kNew);
      write_manifest(manifest("1.0.2", url, sign(*keys_, published("lumra-1.0.2"), legacy)));
      auto up = updater(options(*keys_));
      auto update = up.check(kRunning);
      ASSERT_TRUE(update.has_value() && update->has_value());
      auto installed = up.download_and_install(**update);
      ASSERT_TRUE(installed.has_value()) << (legacy ? "legacy: " : "") << installed.error();
      EXPECT_EQ(read_file(target_), kNew);
      // The installed file is 0755 although the file it replaced was 0700.
      EXPECT_EQ(fs::status(target_).permissions() & fs::perms::all, fs::perms(0755));
      // Nothing else is left next to it.
      EXPECT_EQ(std::distance(fs::directory_iterator(install_dir_), fs::directory_iterator{}), 1);
    }
  });
}

TEST_F(UpdateHost, AnInstallThroughASymlinkReplacesTheFileItPointsTo) {
  with_trust([&] {
    // The link lies outside the install folder and points at the target. After the install, the
    // link is still a link and the file it names holds the new content.
    fs::path link = root_ / ("link-" + std::to_string(getpid()));
    fs::remove(link);
    fs::create_symlink(target_, link);
    std::string url = publish("lumra-1.0.2", kNew);
    write_manifest(manifest("1.0.2", url, sign(*keys_, published("lumra-1.0.2"))));
    auto o = options(*keys_);
    o.install_path = link;
    auto up = wv::Updater::build(o);
    ASSERT_TRUE(up.has_value());
    auto update = up->check(kRunning);
    ASSERT_TRUE(update.has_value() && update->has_value());
    ASSERT_TRUE(up->download_and_install(**update).has_value());
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_file(target_), kNew);
    fs::remove(link);
  });
}

TEST_F(UpdateHost, BadPackagesAreRefusedAndTheTargetIsLeftAsItWas) {
  with_trust([&] {
    // A second key pair that the updater's options do not name, for the wrong-key case.
    KeyPair stranger = make_key_pair(root_, "stranger");
    const std::string name = "lumra-1.0.2";
    // In each case the manifest itself is fine, so the check still offers 1.0.2. Only
    // download_and_install is expected to fail, leaving the target as it was.
    struct Case {
      const char* what;
      // Publishes the package and returns the manifest's URL and signature text.
      std::function<std::pair<std::string, std::string>()> publish_release;
    } cases[] = {
        {"signed with another key",
         [&] {
           auto url = publish(name, kNew);
           return std::pair{url, sign(stranger, published(name))};
         }},
        {"changed after signing",
         [&] {
           auto url = publish(name, kNew);
           auto sig = sign(*keys_, published(name));
           // The package is changed after the signature was made over its earlier bytes.
           write_file(published(name), std::string(kNew) + "rm -rf ~\n");
           return std::pair{url, sig};
         }},
        {"signature of another package",
         [&] {
           publish("other", "something else");
           auto sig = sign(*keys_, published("other"));
           // The signature is valid, but it was made over another file's bytes.
           return std::pair{publish(name, kNew), sig};
         }},
        {"no signature",
         [&] {
           return std::pair{publish(name, kNew), std::string()};
         }},
        {"trusted comment altered",
         [&] {
           auto url = publish(name, kNew);
           auto sig = sign(*keys_, published(name));
           auto at = sig.find("test release");
           // 12 is the length of "test release". One character changes, so the trusted comment no
           // longer matches its signature.
           sig.replace(at, 12, "test relea5e");
           return std::pair{url, sig};
         }},
        {"signature text truncated",
         [&] {
           auto url = publish(name, kNew);
           auto sig = sign(*keys_, published(name));
           // Keeps the first half of the signature file's text.
           return std::pair{url, sig.substr(0, sig.size() / 2)};
         }},
        {"package missing (404)",
         [&] {
           auto url = publish(name, kNew);
           auto sig = sign(*keys_, published(name));
           fs::remove(published(name));
           return std::pair{url, sig};
         }},
        {"package over http",
         [&] {
           auto url = publish(name, kNew);
           auto sig = sign(*keys_, published(name));
           // "http" + url.substr(5) drops the "https" scheme and keeps the same host, port and
           // path.
           return std::pair{"http" + url.substr(5), sig};
         }},
        {"empty package",
         [&] {
           // An empty file, correctly signed.
           auto url = publish(name, "");
           return std::pair{url, sign(*keys_, published(name))};
         }},
    };
    for (const auto& c : cases) {
      auto [url, sig] = c.publish_release();
      write_manifest(manifest("1.0.2", url, sig));
      auto up = updater(options(*keys_));
      auto update = up.check(kRunning);
      ASSERT_TRUE(update.has_value() && update->has_value()) << c.what;
      auto installed = up.download_and_install(**update);
      EXPECT_FALSE(installed.has_value()) << c.what;
      expect_untouched();
    }
  });
}

TEST_F(UpdateHost, TheProgramsCheckInstallsSilentlyOrDoesNothing) {
  with_trust([&] {
    // The key pair of this build: its public half is the key file built into the program.
    KeyPair build_keys{kCert.parent_path() / "update.pub", kCert.parent_path() / "update.key"};
    ASSERT_TRUE(fs::exists(build_keys.key));
    // The program's own update options must carry this public key, or the install below could not
    // succeed.
    ASSERT_EQ(lumra::app::update_options().public_key, build_keys.pub_text());
    auto o = options(build_keys);

    // Standard error is captured across the three failing calls and must stay empty.
    testing::internal::CaptureStderr();
    // No server at all.
    auto unreachable = o;
    unreachable.endpoints = {"https://updates.lumra.localhost:" + std::to_string(free_port()) +
                             "/download/latest.json"};
    // Unreachable host: no install and nothing printed.
    EXPECT_FALSE(lumra::app::install_offered_update(unreachable, kRunning));
    // Not newer.
    std::string url = publish("lumra-1.0.2", kNew);
    write_manifest(manifest("1.0.1", url, sign(build_keys, published("lumra-1.0.2"))));
    // Correctly signed but not newer than 1.0.1: nothing is installed.
    EXPECT_FALSE(lumra::app::install_offered_update(o, kRunning));
    // Signed with a key other than the program's.
    write_manifest(manifest("1.0.2", url, sign(*keys_, published("lumra-1.0.2"))));
    // Signed with the suite's release key, not the build key, so the package is refused.
    EXPECT_FALSE(lumra::app::install_offered_update(o, kRunning));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    expect_untouched();

    write_manifest(manifest("1.0.2", url, sign(build_keys, published("lumra-1.0.2"))));
    // Correctly signed with the build key and newer, so this call installs the package and returns
    // true.
    EXPECT_TRUE(lumra::app::install_offered_update(o, kRunning));
    EXPECT_EQ(read_file(target_), kNew);
  });
}

// The program's own check, run by a copy of this test program as a real application:
// it installs the offered update over itself, notifies, and restarts into the new file.
TEST_F(UpdateHost, TheCheckInstallsNotifiesAndRestartsIntoTheUpdate) {
  // The copy, started with the port variable set by the parent below, runs as the application and
  // never reaches the parent's part.
  if (const char* port = std::getenv(kChildPort)) {
    // The copy: an application whose settings point at the test's update host.
    std::thread([] {
      // If no restart replaces this process within 60 s, exit status 3 ends it.
      std::this_thread::sleep_for(std::chrono::seconds(60));
      _exit(3);  // never restarted
    }).detach();
    // The program's own update options, with the endpoint moved to the test's host.
    auto options = lumra::app::update_options();
    options.endpoints = {std::string("https://updates.lumra.localhost:") + port +
                         "/download/latest.json"};
    wv::AppSpec spec;
    spec.identifier = testsupport::unique_app_id("com.example.updatertest");
    spec.extra_cert_file = kCert.string();
    spec.extra_cert_hosts = {"updates.lumra.localhost"};
    // The copy reports the running version 1.0.1, so 1.0.2 in the manifest is newer.
    spec.manage(std::make_shared<lumra::app::PackageVersion>(lumra::app::PackageVersion{kRunning}));
    spec.manage(std::make_shared<wv::Notifier>(lumra::build::kProductName));
    spec.setup = [options](wv::App& app) -> wv::Outcome {
      lumra::app::spawn_update_check(app, options);
      return {};
    };
    // These arguments are what the restarted program must receive; the marker check expects
    // "--restarted".
    char arg0[] = "program", arg1[] = "--restarted";
    char* argv[] = {arg0, arg1, nullptr};
    wv::App::run(std::move(spec), 2, argv);
    // Reached only if run returns instead of restarting into the installed package.
    FAIL() << "the application ended without restarting";
  }

  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "needs a display (xvfb-run)";
  // The copy's notification goes to a notification service on a bus of the test's own.
  testsupport::PrivateDesktop desktop(testsupport::DesktopParts{.bus = true});
  ASSERT_TRUE(desktop);
  facility_test::BusPeer peer;
  facility_test::NotificationDaemon notifications(peer);
  KeyPair build_keys{kCert.parent_path() / "update.pub", kCert.parent_path() / "update.key"};
  fs::path program = install_dir_ / "program";
  // The copy of this test program sits in the install folder under the name "program"; the update
  // it installs replaces this copy.
  fs::copy_file(base::program_file(), program);
  fs::permissions(program, fs::perms(0755));
  fs::path marker = install_dir_ / "restarted";
  // The package is a script that writes its $0 and arguments to a .part file and then renames it.
  // The marker therefore appears only once complete.
  std::string url =
      publish("program-1.0.2", "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + marker.string() +
                                   ".part' && mv '" + marker.string() + ".part' '" +
                                   marker.string() + "'\n");
  write_manifest(manifest("1.0.2", url, sign(build_keys, published("program-1.0.2"))));

  pid_t child = fork();
  if (child == 0) {
    // The copy's output goes to program.log, which is printed if no marker appears.
    int log = open((install_dir_ / "program.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(log, 1);
    dup2(log, 2);
    setenv(kChildPort, std::to_string(port_).c_str(), 1);
    // The filter makes the copy run only this test, taking the copy's branch because the port
    // variable is set.
    execl(program.c_str(), program.c_str(),
          "--gtest_filter=UpdateHost.TheCheckInstallsNotifiesAndRestartsIntoTheUpdate",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = -1;
  // Polls every 50 ms, up to 1200 times (60 s), stopping early if the child has already exited.
  for (int i = 0; i < 1200 && !fs::exists(marker); ++i) {
    if (waitpid(child, &status, WNOHANG) == child) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Without a marker, the copy is killed so the waitpid below cannot hang.
  if (!fs::exists(marker)) kill(child, SIGKILL);
  waitpid(child, &status, 0);
  ASSERT_TRUE(fs::exists(marker)) << read_file(install_dir_ / "program.log");
  // The new program was started under the same name, with the application's arguments.
  EXPECT_EQ(read_file(marker), program.string() + "\n--restarted\n");
  // Waits until the notification service has recorded one notification; it must be exactly one.
  auto shown = notifications.wait_for(1);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].app_name, lumra::build::kProductName);
  // The summary and body are compared with the exact texts the copy must send.
  EXPECT_EQ(shown[0].summary, "لومرا");
  EXPECT_EQ(shown[0].body, "نزل التحديث. بنعيد فتح التطبيق.");
}

}  // namespace
