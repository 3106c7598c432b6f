// Every command that the program's own page scripts send reaches a handler. The commands are
// read from the scripts' text (shell/ and the page API's scripts) and called from a real page
// of each window whose grants cover them, through the program's own grant table and plugins,
// in the program's windows under a window manager.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "integration/facilities/support.h"
#include "support/desktop_test.h"
#include "support/web_fixture.h"
#include "app/dispatcher.h"
#include "app/run.h"
#include "app/windows.h"

using namespace std::chrono_literals;
using testsupport::wait_for;

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Every quoted text in the page scripts that names a command: a facility's "plugin:" key,
// or one of the program's own commands.
std::set<std::string> script_command_keys() {
  const std::filesystem::path source = LUMRA_SOURCE_DIR;
  std::vector<std::filesystem::path> files;
  for (auto& e : std::filesystem::recursive_directory_iterator(source / "shell")) {
    auto ext = e.path().extension();
    if (e.is_regular_file() && (ext == ".js" || ext == ".html")) files.push_back(e.path());
  }
  for (const char* folder : {"src/web/js", "src/facilities/js"})
    for (auto& e : std::filesystem::directory_iterator(source / folder))
      if (e.path().extension() == ".js") files.push_back(e.path());

  static const std::regex quoted(R"re(['"]([A-Za-z0-9_:|-]+)['"])re");
  std::set<std::string> keys;
  for (auto& file : files) {
    std::string text = read_text(file);
    for (std::sregex_iterator it(text.begin(), text.end(), quoted), end; it != end; ++it) {
      std::string key = (*it)[1];
      if ((key.starts_with("plugin:") && key.find('|') != std::string::npos) ||
          lumra::app::find_command(key) != nullptr)
        keys.insert(key);
    }
  }
  return keys;
}

// Calls the command from the window's page with empty arguments and gives "ok" or
// "rejected: " with the rejection's text, as JSON; null when no answer came.
std::string call_from(const wv::Window& window, const std::string& key) {
  std::string k = nlohmann::json(key).dump();
  testsupport::eval(window, "window.__walk = window.__walk || {}; delete __walk[" + k + "];" +
                                "__WEBVIEW__.invoke(" + k + ", {}).then(function () { __walk[" + k +
                                "] = 'ok'; }," + " function (e) { __walk[" + k +
                                "] = 'rejected: ' + e; }); null");
  std::string answer = "null";
  auto until = std::chrono::steady_clock::now() + 10s;
  while (answer == "null" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    auto r = testsupport::eval(
        window, "window.__walk[" + k + "] === undefined ? null : window.__walk[" + k + "]");
    answer = r ? *r : "null";
  }
  return answer;
}

// The window commands act on real windows: an X server and window manager of this test's own.
using PageApiCalls =
    testsupport::PrivateDesktopTest<testsupport::Desktop{.display = true, .window_manager = true}>;

TEST_F(PageApiCalls, EveryCallOfOurPageScriptsHasAHandler) {
  facility_test::TempDir home;
  facility_test::EnvGuard home_env("HOME", home.path().string());
  facility_test::EnvGuard data_env("XDG_DATA_HOME", std::nullopt);
  facility_test::EnvGuard config_env("XDG_CONFIG_HOME", std::nullopt);

  auto keys = script_command_keys();
  // The walk reads what it should: the page API's own calls and the pages' commands.
  for (auto known : {"plugin:window|internal_toggle_maximize", "plugin:event|listen",
                     "plugin:notification|notify", "cloud_today", "widget_tray_title"})
    ASSERT_TRUE(keys.contains(known)) << known;

  auto spec = lumra::app::build_program({"lumra"});
  ASSERT_TRUE(spec.has_value());
  spec->identifier = testsupport::unique_app_id("com.example.lumra.pageapitest");
  // The program's commands are answered without running their bodies (their own tests run
  // them): what counts here is that the dispatcher takes every name the pages send. They
  // fail, so that no page acts on an answer it did not expect.
  spec->commands = [](wv::App&, const wv::CallContext& call, const wv::Responder& r) {
    if (lumra::app::find_command(call.command) == nullptr) return false;
    r.reject("taken");
    return true;
  };
  auto guard = spec->guard;

  int status = testsupport::run_app(std::move(*spec), [&](wv::App& app) {
    auto main = app.window("main");
    ASSERT_TRUE(main.has_value());
    ASSERT_TRUE(testsupport::wait_loaded(*main, "app://localhost/index.html"));
    lumra::app::toggle_glance_window(app, false);
    lumra::app::show_mini_window(app, lumra::app::MiniMode::Show);
    auto glance = app.window("glance");
    auto mini = app.window("mini");
    ASSERT_TRUE(glance && mini);
    ASSERT_TRUE(testsupport::wait_loaded(*glance, "app://localhost/widgets/glance.html"));
    ASSERT_TRUE(testsupport::wait_loaded(*mini, "app://localhost/widgets/mini.html"));

    // The title is the window's title, not its label.
    testsupport::eval(*main,
                      "window.t = null; __WEBVIEW__.invoke('plugin:window|title', {})"
                      ".then(function (v) { t = v; });");
    EXPECT_EQ(wait_for(*main, "t", "\"لومرا\""), "\"لومرا\"");
    testsupport::eval(*glance,
                      "window.t = null; __WEBVIEW__.invoke('plugin:window|title', {})"
                      ".then(function (v) { t = v; });");
    EXPECT_EQ(wait_for(*glance, "t", "\"لومرا · لمحة اليوم\""), "\"لومرا · لمحة اليوم\"");

    // A double press in a drag region: the main window maximises and comes back; the mini
    // window, which the user may not resize, keeps its size.
    auto main_size = main->inner_size();
    ASSERT_TRUE(main_size.has_value());
    EXPECT_EQ(call_from(*main, "plugin:window|internal_toggle_maximize"), "\"ok\"");
    EXPECT_EQ(wait_for(*main, "outerWidth", "1280"), "1280");
    EXPECT_EQ(call_from(*main, "plugin:window|internal_toggle_maximize"), "\"ok\"");
    std::string width = std::to_string(main_size->first);
    EXPECT_EQ(wait_for(*main, "outerWidth", width), width);
    EXPECT_EQ(call_from(*mini, "plugin:window|internal_toggle_maximize"), "\"ok\"");
    // The window manager takes our requests in order: once the main window has maximised,
    // anything it did to the mini window has reached us too.
    EXPECT_EQ(call_from(*main, "plugin:window|internal_toggle_maximize"), "\"ok\"");
    EXPECT_EQ(wait_for(*main, "outerWidth", "1280"), "1280");
    EXPECT_EQ(mini->inner_size(), (std::pair{440, 252}));
    EXPECT_EQ(call_from(*main, "plugin:window|internal_toggle_maximize"), "\"ok\"");
    EXPECT_EQ(wait_for(*main, "outerWidth", width), width);

    // The walk: every key from every window whose grants cover it. The window commands come
    // last, so that hiding and dragging a window disturbs no other call.
    std::vector<std::string> ordered;
    for (auto& key : keys)
      if (!key.starts_with("plugin:window|")) ordered.push_back(key);
    for (auto& key : keys)
      if (key.starts_with("plugin:window|")) ordered.push_back(key);
    std::vector<std::pair<std::string, wv::Window>> windows = {
        {"main", *main}, {"glance", *glance}, {"mini", *mini}};
    for (auto& key : ordered) {
      int granted = 0;
      for (auto& [label, window] : windows) {
        wv::CallContext call;
        call.command = key;
        call.window_label = call.webview_label = label;
        call.origin.local = true;
        call.origin.url = *window.url();
        if (guard->refuse(call)) continue;
        ++granted;
        std::string answer = call_from(window, key);
        EXPECT_EQ(answer.find(" not found"), std::string::npos) << key << " from " << label;
        EXPECT_EQ(answer.find(" not allowed by ACL"), std::string::npos)
            << key << " from " << label;
        EXPECT_NE(answer, "null") << key << " from " << label << ": no answer";
      }
      // A call that no window may make is refused by the grants, never "not found".
      if (granted == 0) {
        EXPECT_EQ(call_from(*main, key),
                  nlohmann::json("rejected: Command " + key + " not allowed by ACL").dump())
            << key;
      }
    }
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
