// Starts the stand-in planner (devserver/server.py) on a free loopback port for one test
// program or benchmark, and talks to its control routes over HTTPS. No test framework needed.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/child_process.h"
#include "support/ports.h"

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.h"

extern char** environ;

namespace lumra::testing {

class StandIn {
 public:
  // source_dir: the repository; binary_dir: the build folder with devcerts/.
  static std::expected<std::unique_ptr<StandIn>, std::string> start(const std::string& source_dir,
                                                                    const std::string& binary_dir) {
    std::string last_error = "no attempt";
    for (int attempt = 0; attempt < 5; ++attempt) {
      auto server = std::unique_ptr<StandIn>(new StandIn(source_dir, binary_dir));
      auto started = server->launch();
      if (started) return server;
      last_error = started.error();
    }
    return std::unexpected(last_error);
  }

  ~StandIn() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  int port() const { return port_; }
  std::string api_origin() const { return "https://api.lumra.localhost:" + std::to_string(port_); }
  const std::string& cert_file() const { return cert_; }

  std::expected<nlohmann::json, std::string> post(std::string_view path,
                                                  const nlohmann::json& body) const {
    net::Request request;
    request.method = "POST";
    request.url = api_origin() + std::string(path);
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = body.dump();
    return send(request);
  }

  std::expected<nlohmann::json, std::string> get(std::string_view path) const {
    net::Request request;
    request.url = api_origin() + std::string(path);
    return send(request);
  }

 private:
  StandIn(std::string source_dir, std::string binary_dir)
      : source_dir_(std::move(source_dir)),
        cert_(binary_dir + "/devcerts/cert.pem"),
        key_(binary_dir + "/devcerts/key.pem") {
    char pattern[] = "/tmp/lumra-standin-XXXXXX";
    if (char* d = ::mkdtemp(pattern)) dir_ = d;
    net::ClientConfig config;
    config.timeout = std::chrono::seconds(30);
    config.extra_ca_file = cert_;
    control_ = net::HttpClient(config);
  }

  std::expected<void, std::string> launch() {
    if (dir_.empty()) return std::unexpected(std::string("no temporary folder"));
    port_ = testsupport::free_port();
    std::string ready = dir_ + "/ready";
    std::string script = source_dir_ + "/devserver/server.py";
    std::string port = std::to_string(port_);
    std::vector<std::string> args = {"/usr/bin/python3", script, "--port", port,
                                     "--cert",           cert_,  "--key",  key_,
                                     "--ready-file",     ready};
    if ((pid_ = testsupport::spawn_child(args)) <= 0) {
      pid_ = 0;
      return std::unexpected(std::string("could not start ") + script);
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return std::unexpected(std::string("the stand-in exited while starting"));
      }
      if (std::filesystem::exists(ready)) {
        if (get("/__control/health")) return {};
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
    return std::unexpected(std::string("the stand-in did not start in time"));
  }

  std::expected<nlohmann::json, std::string> send(const net::Request& request) const {
    auto reply = control_.send(request);
    if (!reply) return std::unexpected(reply.error().text);
    auto value = nlohmann::json::parse(reply->body, nullptr, false);
    if (value.is_discarded()) return std::unexpected("not JSON: " + reply->body);
    if (reply->status != 200)
      return std::unexpected("status " + std::to_string(reply->status) + ": " + reply->body);
    return value;
  }

  std::string source_dir_;
  std::string cert_;
  std::string key_;
  std::string dir_;
  pid_t pid_ = 0;
  int port_ = 0;
  net::HttpClient control_;
};

}  // namespace lumra::testing
