// The application's extra certificate (a test build's), read as the event loop first runs.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/web_fixture.h"

namespace {

namespace fs = std::filesystem;

// What the process writes to standard error while `run` runs.
std::string standard_error_of(const std::function<void()>& run) {
  char name[] = "/tmp/wv-stderr-XXXXXX";
  int file = ::mkstemp(name);
  if (file < 0) return "(no file for standard error)";
  ::unlink(name);
  std::fflush(stderr);
  int saved = ::dup(2);
  ::dup2(file, 2);
  run();
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  ::lseek(file, 0, SEEK_SET);
  while ((n = ::read(file, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(file);
  return out;
}

// A certificate that can't be read is said in one line of the layer's own, and the application
// runs on; one that can be read is not mentioned. The run's end is the fence: the certificate
// is read as the loop first runs, ahead of anything else on it.
TEST(WebviewExtraCertificate, OneThatCantBeReadIsSaid) {
  const fs::path dir = fs::temp_directory_path() / ("wv-cert-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "garbage.pem") << "not a certificate\n";
  struct Case {
    fs::path file;
    bool said;
  } cases[] = {
      {dir / "missing.pem", true},
      {dir / "garbage.pem", true},
      {fs::path(LUMRA_BINARY_DIR) / "devcerts/cert.pem", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    ASSERT_EQ(fs::exists(c.file), c.file.filename() != "missing.pem");
    int status = -1;
    std::string errors = standard_error_of([&] {
      auto spec = testsupport::base_spec("org.example.wvcert");
      spec.extra_cert_file = c.file.string();
      spec.extra_cert_hosts = {"app.example.localhost"};
      status = testsupport::run_app(std::move(spec), [](wv::App&) {});
    });
    EXPECT_EQ(status, 0);
    const std::string line = "wv: the extra certificate " + c.file.string() +
                             " can't be read, no host is trusted with it: ";
    std::size_t at = errors.find(line);
    EXPECT_EQ(at != std::string::npos, c.said) << errors;
    if (at != std::string::npos) {
      std::size_t end = errors.find('\n', at);
      EXPECT_GT(end, at + line.size()) << "the line names no reason";
    }
  }
  fs::remove_all(dir);
}

}  // namespace
