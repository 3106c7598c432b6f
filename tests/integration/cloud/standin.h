// The stand-in planner (devserver/) on a free loopback port for one test program or
// benchmark, and its control routes over HTTPS. No test framework needed.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/standin.h"
#include "base/http_client.h"

namespace lumra::testing {

// Owns the running server process and a control client that trusts the server's certificate. It
// can be created only through start.
class StandIn {
 public:
  // source_dir: the repository; binary_dir: the build folder with devcerts/.
  static std::expected<std::unique_ptr<StandIn>, std::string> start(const std::string& source_dir,
                                                                    const std::string& binary_dir) {
    testsupport::StandInOptions options;
    options.source_dir = source_dir;
    options.binary_dir = binary_dir;
    // Starting the process and then a health request must both succeed. Otherwise the error text
    // is returned, and a health failure gets a prefix that says so.
    auto process = testsupport::StandInProcess::start(options);
    if (!process) return std::unexpected(process.error());
    // new is used because the constructor is private, so std::make_unique cannot reach it.
    auto server = std::unique_ptr<StandIn>(new StandIn(std::move(*process)));
    if (auto health = server->get("/__control/health"); !health)
      return std::unexpected("the stand-in does not answer: " + health.error());
    return server;
  }

  int port() const { return process_->port(); }
  // Control routes and API routes both go to this origin, under the host name api.lumra.localhost.
  std::string api_origin() const { return process_->origin("api.lumra.localhost"); }
  const std::string& cert_file() const { return cert_; }

  std::expected<nlohmann::json, std::string> post(std::string_view path,
                                                  const nlohmann::json& body) const {
    base::Request request;
    request.method = "POST";
    request.url = api_origin() + std::string(path);
    request.headers.emplace_back("Content-Type", "application/json");
    // The body is sent as compact JSON.
    request.body = body.dump();
    return send(request);
  }

  std::expected<nlohmann::json, std::string> get(std::string_view path) const {
    base::Request request;
    request.url = api_origin() + std::string(path);
    return send(request);
  }

 private:
  // cert_ reads from process_ while being initialised. This works only because process_ is
  // declared before cert_, since members are initialised in declaration order.
  explicit StandIn(std::unique_ptr<testsupport::StandInProcess> process)
      : process_(std::move(process)), cert_(process_->cert_file()) {
    base::ClientConfig config;
    config.timeout = std::chrono::seconds(30);
    // Trusting the server's certificate file lets the control client use HTTPS on loopback.
    config.extra_ca_file = cert_;
    control_ = base::HttpClient(config);
  }

  // The body is parsed before the status is checked. A non-JSON body is reported as "not JSON"
  // even on an error status, and a JSON body with a status other than 200 is reported with its
  // status and body.
  std::expected<nlohmann::json, std::string> send(const base::Request& request) const {
    auto reply = control_.send(request);
    if (!reply) return std::unexpected(reply.error().text);
    // With exceptions turned off, a parse failure yields a discarded value instead of throwing.
    auto value = nlohmann::json::parse(reply->body, nullptr, false);
    if (value.is_discarded()) return std::unexpected("not JSON: " + reply->body);
    if (reply->status != 200)
      return std::unexpected("status " + std::to_string(reply->status) + ": " + reply->body);
    return value;
  }

  std::unique_ptr<testsupport::StandInProcess> process_;
  std::string cert_;
  base::HttpClient control_;
};

}  // namespace lumra::testing
