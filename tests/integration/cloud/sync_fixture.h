// One stand-in planner per test program, reset before every test, with a registered token.
#pragma once

#include <memory>

#include <gtest/gtest.h>

#include "integration/cloud/standin.h"

namespace lumra::testing {

// SetUp registers this token for kAccount before every test, and seed and store tag their requests
// with the same account.
inline constexpr char kToken[] = "lmr_cloud_test_token";
inline constexpr char kAccount[] = "acct-12345678";

class StandInTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // server_ is one static shared by every suite deriving from this class, and TearDownTestSuite
    // clears it, so a suite starts its own server only when none is held; if start fails, the
    // assertion returns with server_ still empty and SetUp then fails each test.
    if (!server_) {
      auto started = StandIn::start(LUMRA_SOURCE_DIR, LUMRA_BINARY_DIR);
      ASSERT_TRUE(started) << started.error();
      server_ = std::move(*started);
    }
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    ASSERT_TRUE(server_);
    // Each test begins with a reset and then the token registration, in that order, and either one
    // failing stops the test before its body.
    ASSERT_TRUE(control("reset", nlohmann::json::object()));
    ASSERT_TRUE(control("token", {{"token", kToken}, {"account", kAccount}}));
  }

  static StandIn& server() { return *server_; }

  // POST /__control/sync/<what>
  static std::expected<nlohmann::json, std::string> control(const std::string& what,
                                                            const nlohmann::json& body) {
    return server_->post("/__control/sync/" + what, body);
  }
  // Taken by value so the account key, which overwrites any the caller set, goes into a copy.
  static void seed(nlohmann::json body) {
    body["account"] = kAccount;
    auto out = control("seed", body);
    ASSERT_TRUE(out) << out.error();
  }
  static void script(const nlohmann::json& body) {
    auto out = control("script", body);
    ASSERT_TRUE(out) << out.error();
  }
  static std::vector<nlohmann::json> requests() {
    auto log = server_->get("/__control/sync/log");
    EXPECT_TRUE(log) << log.error();
    // When the log can't be fetched, the failure is recorded and an empty list is returned, so the
    // test goes on.
    return log ? (*log)["requests"].get<std::vector<nlohmann::json>>()
               : std::vector<nlohmann::json>{};
  }
  static std::vector<std::string> methods() {
    std::vector<std::string> out;
    // Each entry must hold a string method, because nlohmann::json throws on any other type.
    for (const auto& r : requests()) out.push_back(r["method"]);
    return out;
  }
  static nlohmann::json store() {
    auto value = server_->get(std::string("/__control/sync/store?account=") + kAccount);
    EXPECT_TRUE(value) << value.error();
    return value ? *value : nlohmann::json();
  }

  static inline std::unique_ptr<StandIn> server_;
};

}  // namespace lumra::testing
