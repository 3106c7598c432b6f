// The stand-in planner on a free loopback port with the build's test certificate, for the
// length of a test suite, and its control routes.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/standin.h"
#include "state/http_configs.h"
#include "base/http_client.h"

namespace lumra::auth::testing {

class DevServer {
 public:
  // Starts the process, then polls the health route every 50 ms for up to 20 s. It throws if the
  // start fails or no 200 arrives in time, so a constructed DevServer is already answering.
  DevServer() {
    auto started = testsupport::StandInProcess::start();
    if (!started)
      throw std::runtime_error("the stand-in server did not come up: " + started.error());
    server_ = std::move(*started);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < give_up) {
      // A send error or a status other than 200 only means not ready yet, and the loop tries
      // again.
      auto health = control("GET", "/__control/health");
      if (health && health->status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the stand-in server did not come up");
  }

  int port() const { return server_->port(); }
  std::string api_origin() const { return server_->origin("api.lumra.localhost"); }

  // One request to the API origin. A null body sends neither a body nor a Content-Type. Any status
  // comes back as a Response; only a failed send is an error.
  std::expected<base::Response, base::SendError> control(
      const std::string& method, const std::string& path,
      const nlohmann::json& body = nullptr) const {
    base::Request request;
    request.method = method;
    request.url = api_origin() + path;
    if (!body.is_null()) {
      request.body = body.dump();
      request.headers = {{"Content-Type", "application/json"}};
    }
    return base::HttpClient(lumra::state::shared_client_config()).send(request);
  }

  nlohmann::json log() const {
    auto response = control("GET", "/__control/auth/log");
    // A failed request gives an empty json. A body that is not JSON makes parse throw, whatever
    // the status.
    return response ? nlohmann::json::parse(response->body) : nlohmann::json();
  }

 private:
  std::unique_ptr<testsupport::StandInProcess> server_;
};

}  // namespace lumra::auth::testing
