// The reachability probe that open_app makes before it opens the web client, against the
// stand-in's web-client host over real HTTPS on loopback, with scripted answers.
#include <gtest/gtest.h>

#include "integration/cloud/standin.h"
#include "app/commands.h"

namespace lumra::app {
namespace {

using nlohmann::json;

class Probe : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = testing::StandIn::start(LUMRA_SOURCE_DIR, LUMRA_BINARY_DIR);
    if (started)
      server_ = started->release();
    else
      start_error_ = started.error();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server_) << start_error_;
    ASSERT_TRUE(server_->post("/__control/web/reset", json::object()));
  }

  static std::string web_origin() {
    return "https://app.lumra.localhost:" + std::to_string(server_->port());
  }
  static void script(json entry) { ASSERT_TRUE(server_->post("/__control/web/script", entry)); }
  static json web_requests() {
    auto log = server_->get("/__control/web/log");
    return log ? (*log)["requests"] : json::array();
  }

  static testing::StandIn* server_;
  static std::string start_error_;
};

testing::StandIn* Probe::server_ = nullptr;
std::string Probe::start_error_;

TEST_F(Probe, StatusesFrom200To399CountAsReachableAndRedirectsAreNotFollowed) {
  struct Case {
    const char* name;
    json script;  // the answer to the probe; null: the web client's own page
    bool reachable;
  };
  const Case cases[] = {
      {"the page itself", nullptr, true},
      {"204", {{"status", 204}}, true},
      // The target of this redirect answers 404: following it would say offline.
      {"301 to a missing page", {{"status", 301}, {"location", "/missing"}}, true},
      {"301 without Location", {{"status", 301}}, true},
      {"399", {{"status", 399}}, true},
      {"400", {{"status", 400}}, false},
      {"404", {{"status", 404}}, false},
      {"503", {{"status", 503}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->post("/__control/web/reset", json::object()));
    if (!c.script.is_null()) script(c.script);
    EXPECT_EQ(probe_reachable(web_origin()), c.reachable);
    // One request, for the origin itself, with neither a session token nor a User-Agent.
    json log = web_requests();
    ASSERT_EQ(log.size(), 1u) << log.dump();
    EXPECT_EQ(log[0]["method"], "GET");
    EXPECT_EQ(log[0]["path"], "/");
    EXPECT_TRUE(log[0]["authorization"].is_null()) << log.dump();
    EXPECT_TRUE(log[0]["user_agent"].is_null()) << log.dump();
  }
}

TEST_F(Probe, NoAnswerWithinEightSecondsOrNoServerIsOffline) {
  script({{"status", 200}, {"delay_ms", 9500}});
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(probe_reachable(web_origin()));
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(7900));
  EXPECT_LT(waited, std::chrono::milliseconds(9500));

  // Nothing listens on this port.
  EXPECT_FALSE(
      probe_reachable("https://app.lumra.localhost:" + std::to_string(testsupport::free_port())));
}

}  // namespace
}  // namespace lumra::app
