// Starts the stand-in planner on a free loopback port with the build's test certificate,
// for the length of a test suite.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include "support/child_process.h"
#include "support/ports.h"

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_client.h"

extern char** environ;

namespace lumra::auth::testing {

class DevServer {
 public:
  DevServer() {
    port_ = testsupport::free_port();
    ready_file_ = std::filesystem::temp_directory_path() /
                  ("lumra-devserver-" + std::to_string(::getpid()) + "-" + std::to_string(port_));
    std::filesystem::remove(ready_file_);
    const std::string source = LUMRA_SOURCE_DIR, binary = LUMRA_BINARY_DIR;
    std::vector<std::string> args = {"/usr/bin/python3",
                                     source + "/devserver/server.py",
                                     "--port",
                                     std::to_string(port_),
                                     "--cert",
                                     binary + "/devcerts/cert.pem",
                                     "--key",
                                     binary + "/devcerts/key.pem",
                                     "--ready-file",
                                     ready_file_.string()};
    if ((pid_ = testsupport::spawn_child(args)) <= 0)
      throw std::runtime_error("could not start the stand-in server");
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      if (std::filesystem::exists(ready_file_)) {
        auto health = control("GET", "/__control/health");
        if (health && health->status == 200) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the stand-in server did not come up");
  }

  ~DevServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    std::filesystem::remove(ready_file_, ec);
  }

  int port() const { return port_; }
  std::string api_origin() const { return "https://api.lumra.localhost:" + std::to_string(port_); }

  std::expected<net::Response, net::SendError> control(const std::string& method,
                                                       const std::string& path,
                                                       const nlohmann::json& body = nullptr) const {
    net::Request request;
    request.method = method;
    request.url = api_origin() + path;
    if (!body.is_null()) {
      request.body = body.dump();
      request.headers = {{"Content-Type", "application/json"}};
    }
    return net::HttpClient(net::shared_client_config()).send(request);
  }

  nlohmann::json log() const {
    auto response = control("GET", "/__control/auth/log");
    return response ? nlohmann::json::parse(response->body) : nlohmann::json();
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::filesystem::path ready_file_;
};

}  // namespace lumra::auth::testing
