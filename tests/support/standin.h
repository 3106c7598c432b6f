// The stand-in planner (devserver/) for a test program, started through
// tests/support/standin.py on a free loopback port with the build's test certificate. It
// ends with the process, also when the test crashes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/ports.h"

namespace testsupport {

struct StandInOptions {
  std::string source_dir = LUMRA_SOURCE_DIR;
  std::string binary_dir = LUMRA_BINARY_DIR;  // the build with devcerts/
  std::string updates_dir;                    // the update host's files; none when empty
  std::string log;                            // the server's output; dropped when empty
};

class StandInProcess {
 public:
  // Starts the server and waits until it listens; the reason when it could not.
  static std::expected<std::unique_ptr<StandInProcess>, std::string> start(
      StandInOptions options = {}) {
    std::string cert = options.binary_dir + "/devcerts/cert.pem";
    if (!std::filesystem::exists(cert))
      return std::unexpected("no test certificate at " + cert +
                             " (configure with -DLUMRA_LOCAL=ON)");
    std::string last_error = "no attempt";
    // Another process may take the free port before the server binds it: try again.
    for (int attempt = 0; attempt < 5; ++attempt) {
      std::unique_ptr<StandInProcess> server(new StandInProcess(options));
      auto started = server->launch();
      if (started) return server;
      last_error = started.error();
    }
    return std::unexpected(last_error);
  }

  ~StandInProcess() {
    stop_child(pid_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  // https://<host>:<port>, for example origin("api.lumra.localhost").
  std::string origin(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  std::string cert_file() const { return options_.binary_dir + "/devcerts/cert.pem"; }

 private:
  explicit StandInProcess(StandInOptions options) : options_(std::move(options)) {
    char pattern[] = "/tmp/lumra-standin-XXXXXX";
    if (char* d = ::mkdtemp(pattern)) dir_ = d;
  }

  std::expected<void, std::string> launch() {
    if (dir_.empty()) return std::unexpected(std::string("no temporary folder"));
    port_ = free_port();
    std::string ready = dir_ + "/ready";
    std::vector<std::string> args = {
        "/usr/bin/python3", options_.source_dir + "/tests/support/standin.py",
        "--build-dir",      options_.binary_dir,
        "--port",           std::to_string(port_),
        "--ready-file",     ready};
    if (!options_.updates_dir.empty()) {
      args.push_back("--updates-dir");
      args.push_back(options_.updates_dir);
    }
    if ((pid_ = spawn_child(args, options_.log)) <= 0) {
      pid_ = 0;
      return std::unexpected("could not start " + args[1]);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return std::unexpected(std::string("the stand-in exited while starting"));
      }
      std::error_code ec;
      if (std::filesystem::file_size(ready, ec) > 0 && !ec) return {};
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop_child(pid_);
    pid_ = 0;
    return std::unexpected(std::string("the stand-in did not start in time"));
  }

  StandInOptions options_;
  std::string dir_;
  pid_t pid_ = 0;
  int port_ = 0;
};

}  // namespace testsupport
