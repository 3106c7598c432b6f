// The real start page in the real main window, through the program's own channel, grants
// and dispatcher.
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/web_fixture.h"
#include "app/run.h"
#include "config/build_config.h"

using testsupport::wait_for;

namespace {

class StartPage : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program writes its desktop entries and data under HOME: keep them in a temp dir.
    home_ = std::filesystem::temp_directory_path() /
            ("lumra-webview-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
  }
  // The program's desktop registration may still be writing under HOME on its blocking pool
  // (it runs after the first page load): try again until the folder is gone.
  void TearDown() override {
    for (int i = 0; i < 100; ++i) {
      std::error_code ec;
      std::filesystem::remove_all(home_, ec);
      if (!ec && !std::filesystem::exists(home_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "could not remove " << home_;
  }

  int run(std::function<void(wv::App&)> scenario) {
    auto spec = lumra::app::build_program({"lumra"});
    EXPECT_TRUE(spec.has_value());
    if (!spec) return -1;
    // Each test its own bus name, so that tests never hand over to one another.
    spec->identifier = testsupport::unique_app_id("com.example.lumra.webviewtest");
    return testsupport::run_app(std::move(*spec), std::move(scenario));
  }

  std::filesystem::path home_;
};

TEST_F(StartPage, ShowsTheGateSignedOut) {
  int status = run([](wv::App& app) {
    auto main = app.window("main");
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(testsupport::wait_loaded(*main, "app://localhost/index.html"));
    // The page asks session_status through the real channel and stays on the gate.
    EXPECT_EQ(wait_for(*main, "document.getElementById('out').hidden", "true"), "true");
    EXPECT_EQ(*testsupport::eval(*main, "document.getElementById('msg').textContent"), "\"\"");
    EXPECT_EQ(*testsupport::eval(*main, "document.getElementById('google').hidden"), "false");
    EXPECT_EQ(*testsupport::eval(*main, "document.documentElement.dataset.desktop"), "\"1\"");
    testsupport::eval(
        *main,
        "window.r = {}; __WEBVIEW__.invoke('session_status', {}).then(function (v) { r.status = v; "
        "});"
        "__WEBVIEW__.invoke('app_version').then(function (v) { r.version = v; });");
    EXPECT_EQ(wait_for(*main, "r.status", R"({"signedIn":false,"label":null,"email":null})"),
              R"({"signedIn":false,"label":null,"email":null})");
    const std::string version = std::string("\"") + lumra::build::kVersion + "\"";
    EXPECT_EQ(wait_for(*main, "r.version", version), version);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(StartPage, RefusesWhatTheGrantsDoNotCover) {
  int status = run([](wv::App& app) {
    auto main = app.window("main");
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(testsupport::wait_loaded(*main, "app://localhost/index.html"));
    testsupport::eval(*main, R"(
      window.r = {};
      function rec(k, p) { p.then(function (v) { r[k] = {ok: v}; }, function (e) { r[k] = {err: e}; }); }
      rec('widget', __WEBVIEW__.invoke('widget_mini', {}));
      rec('hide', __WEBVIEW__.invoke('plugin:window|hide', {}));
      rec('nothing', __WEBVIEW__.invoke('no_such_command', {}));
      rec('args', __WEBVIEW__.invoke('sign_in', {}));
    )");
    EXPECT_EQ(wait_for(*main, "r.widget", R"({"err":"Command widget_mini not allowed by ACL"})"),
              R"({"err":"Command widget_mini not allowed by ACL"})");
    EXPECT_EQ(
        wait_for(*main, "r.hide", R"({"err":"Command plugin:window|hide not allowed by ACL"})"),
        R"({"err":"Command plugin:window|hide not allowed by ACL"})");
    EXPECT_EQ(
        wait_for(*main, "r.nothing", R"({"err":"Command no_such_command not allowed by ACL"})"),
        R"({"err":"Command no_such_command not allowed by ACL"})");
    // Granted, but the required key is missing: the argument error names it.
    EXPECT_NE(wait_for(*main, "typeof r.args", "\"object\"").find("object"), std::string::npos);
    EXPECT_NE(testsupport::eval(*main, "r.args.err")->find("provider"), std::string::npos);
    EXPECT_EQ(*testsupport::eval(*main, "document.getElementById('out').hidden"), "true");
  });
  EXPECT_EQ(status, 0);
}

TEST_F(StartPage, AFrameOfThePageGetsNoneOfItsRights) {
  int status = run([](wv::App& app) {
    auto main = app.window("main");
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(testsupport::wait_loaded(*main, "app://localhost/index.html"));
    testsupport::eval(*main, R"(
      window.r = {};
      var f = document.createElement('iframe');
      f.src = 'app://localhost/auth-return.html';
      f.onload = function () {
        f.contentWindow.__wv_post(JSON.stringify({cmd: 'session_status', args: {}}),
                                  function (answer) { r.frame = answer; });
      };
      document.body.appendChild(f);
    )");
    EXPECT_EQ(wait_for(*main, "r.frame", R"("eCommand session_status not allowed by ACL")"),
              R"("eCommand session_status not allowed by ACL")");
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
