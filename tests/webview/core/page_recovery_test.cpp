// A window whose web process ends gets its page back, a limited number of times, and the
// trust in the application's extra certificate outlives the network process. The processes
// are WebKit's real ones, started by this test process and killed as the system's
// out-of-memory killer would.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "support/standin.h"
#include "support/web_fixture.h"

using testsupport::wait_for;
using testsupport::wait_loaded;
using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;

constexpr char kWebProcess[] = "WebKitWebProcess";
constexpr char kNetworkProcess[] = "WebKitNetworkProcess";

// The text of a file of /proc, empty when it can't be read (its process has gone).
std::string proc_file(const fs::path& path) {
  std::string text;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
  }
  return text;
}

// The live children of this process that run the program of this name.
std::set<pid_t> live_children(std::string_view program) {
  std::set<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = proc_file(entry.path() / "stat");
    auto end = stat.rfind(')');
    if (end == std::string::npos) continue;
    char state = 0;
    pid_t parent = 0;
    std::istringstream rest(stat.substr(end + 1));
    rest >> state >> parent;
    if (parent != ::getpid() || state == 'Z') continue;
    std::string argv0 = proc_file(entry.path() / "cmdline");
    argv0 = argv0.substr(0, argv0.find('\0'));
    if (fs::path(argv0).filename() == program) out.insert(std::stoi(name));
  }
  return out;
}

bool alive(pid_t pid) {
  return live_children(kWebProcess).count(pid) || live_children(kNetworkProcess).count(pid);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The one live process of this program that this test has started (none of `before`), once
// there is exactly one; 0 when that does not come to pass.
pid_t single_new(std::string_view program, const std::set<pid_t>& before) {
  pid_t found = 0;
  wait_until([&] {
    std::vector<pid_t> fresh;
    for (pid_t pid : live_children(program))
      if (!before.count(pid)) fresh.push_back(pid);
    found = fresh.size() == 1 ? fresh[0] : 0;
    return found != 0;
  });
  return found;
}

// Kills a process as the out-of-memory killer does and waits until it has gone.
bool kill_and_wait(pid_t pid) {
  if (pid <= 0 || ::kill(pid, SIGKILL) != 0) return false;
  return wait_until([&] { return !alive(pid); });
}

// The PageGone events the application heard: the window's label, and whether the page was
// loaded again.
struct PageLosses {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, bool>> seen;

  void add(const std::string& label, bool reload) {
    std::lock_guard<std::mutex> g(mutex);
    seen.emplace_back(label, reload);
    changed.notify_all();
  }
  bool wait(size_t n) {
    std::unique_lock<std::mutex> g(mutex);
    return changed.wait_for(g, 15s, [&] { return seen.size() >= n; });
  }
  std::vector<std::pair<std::string, bool>> list() {
    std::lock_guard<std::mutex> g(mutex);
    return seen;
  }
};

const char* kPage =
    "<!doctype html><html><head><meta charset=\"utf-8\"></head><body>page</body></html>";
const std::string kPageUrl = "app://localhost/index.html";

wv::AppSpec recovery_spec(const std::shared_ptr<PageLosses>& losses) {
  auto spec = testsupport::base_spec("org.example.wvrecovery");
  spec.assets = std::make_shared<testsupport::MapAssets>(
      std::map<std::string, std::string>{{"/index.html", kPage}});
  spec.guard = std::make_shared<testsupport::SetGuard>(
      std::set<std::string>{"echo", "plugin:event|listen", "plugin:event|unlisten"});
  spec.commands = [](wv::App&, const wv::CallContext& call, const wv::Responder& r) {
    if (call.command != "echo") return false;
    r.resolve(call.args);
    return true;
  };
  spec.window_events = [losses](wv::App&, wv::Window& window, wv::WindowEvent& event) {
    if (event.kind == wv::WindowEvent::Kind::PageGone) losses->add(window.label(), event.reload);
  };
  return spec;
}

// The page shown is a new one (it has no mark of the last), and it calls the application
// and hears its events over its own link.
void expect_fresh_working_page(wv::App& app, const wv::Window& w) {
  ASSERT_TRUE(wait_loaded(w, kPageUrl));
  EXPECT_EQ(*testsupport::eval(w, "typeof window.mark"), "\"undefined\"");
  testsupport::eval(
      w,
      "window.mark = 1; window.got = [];"
      "__WEBVIEW__.event.listen('ping', function (e) { got.push(e.payload); })"
      "  .then(function () { window.listening = true; });"
      "__WEBVIEW__.invoke('echo', {n: 1}).then(function (v) { window.echoed = v; });");
  EXPECT_EQ(wait_for(w, "window.echoed", R"({"n":1})"), R"({"n":1})");
  ASSERT_EQ(wait_for(w, "window.listening", "true"), "true");
  app.emit("ping", 7);
  EXPECT_EQ(wait_for(w, "got", "[7]"), "[7]");
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

constexpr char kReloadedLine[] =
    "wv: the web process of window main crashed; its page is loaded again\n";

TEST(WebviewRecovery, APageWhoseWebProcessEndsIsLoadedAgain) {
  auto losses = std::make_shared<PageLosses>();
  const auto before = live_children(kWebProcess);
  testing::internal::CaptureStderr();
  int status = testsupport::run_app(recovery_spec(losses), [&](wv::App& app) {
    auto w = app.create_window(testsupport::test_window());
    ASSERT_TRUE(w) << w.error();
    expect_fresh_working_page(app, *w);
    pid_t first = single_new(kWebProcess, before);
    ASSERT_NE(first, 0) << "no web process of the window's own";

    ASSERT_TRUE(kill_and_wait(first));
    ASSERT_TRUE(losses->wait(1));
    EXPECT_EQ(losses->list(), (std::vector<std::pair<std::string, bool>>{{"main", true}}));
    expect_fresh_working_page(app, *w);
    EXPECT_NE(single_new(kWebProcess, before), 0);
  });
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count_of(log, kReloadedLine), 1u) << log;
}

// Past the limit the page is left empty, nothing starts it again by itself, and showing or
// presenting the window brings it back.
TEST(WebviewRecovery, APageThatKeepsLosingItsProcessIsLeftEmptyUntilShown) {
  auto losses = std::make_shared<PageLosses>();
  const auto before = live_children(kWebProcess);
  auto spec = recovery_spec(losses);
  spec.page_reloads = {2, std::chrono::minutes(1)};
  testing::internal::CaptureStderr();
  int status = testsupport::run_app(std::move(spec), [&](wv::App& app) {
    auto w = app.create_window(testsupport::test_window());
    ASSERT_TRUE(w) << w.error();
    expect_fresh_working_page(app, *w);
    for (size_t round = 1; round <= 3; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(kill_and_wait(single_new(kWebProcess, before)));
      ASSERT_TRUE(losses->wait(round));
      if (round < 3) expect_fresh_working_page(app, *w);
    }
    EXPECT_EQ(losses->list(), (std::vector<std::pair<std::string, bool>>{
                                  {"main", true}, {"main", true}, {"main", false}}));
    // Anything the framework did for the last loss is done once the main loop has turned.
    wv::run_on_main_sync([] {});
    std::set<pid_t> fresh;
    for (pid_t pid : live_children(kWebProcess))
      if (!before.count(pid)) fresh.insert(pid);
    EXPECT_EQ(fresh, std::set<pid_t>{}) << "the page was started again";
    EXPECT_EQ(w->url().value_or("no URL"), kPageUrl);

    ASSERT_TRUE(w->show());
    expect_fresh_working_page(app, *w);

    // Still past the limit, the next loss leaves the page empty too; bringing the window
    // forward shows it, and so brings the page back as well.
    ASSERT_TRUE(kill_and_wait(single_new(kWebProcess, before)));
    ASSERT_TRUE(losses->wait(4));
    EXPECT_EQ(losses->list().back(), (std::pair<std::string, bool>{"main", false}));
    ASSERT_TRUE(w->present());
    expect_fresh_working_page(app, *w);
  });
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(count_of(log, kReloadedLine), 2u) << log;
  EXPECT_EQ(count_of(log,
                     "wv: the web process of window main crashed; its page was loaded again 2 "
                     "times within 60 s and is not loaded again\n"),
            2u)
      << log;
}

// A network process that starts after another has ended is told what the application
// trusts: a window's next loads reach the host of the extra certificate, after each death.
TEST(WebviewRecovery, TheTrustedCertificateOutlivesTheNetworkProcess) {
  auto server = testsupport::StandInProcess::start();
  ASSERT_TRUE(server) << server.error();
  const std::string origin = (*server)->origin("app.lumra.localhost");
  const auto before = live_children(kNetworkProcess);
  auto spec = testsupport::base_spec("org.example.wvtrust");
  spec.assets = std::make_shared<testsupport::MapAssets>(std::map<std::string, std::string>{});
  spec.extra_cert_file = (*server)->cert_file();
  spec.extra_cert_hosts = {"app.lumra.localhost"};

  int status = testsupport::run_app(std::move(spec), [&](wv::App& app) {
    wv::WindowOptions o = testsupport::test_window();
    o.page = origin + "/";
    auto w = app.create_window(o);
    ASSERT_TRUE(w) << w.error();
    // The web client itself, not an error page in its place.
    const char* shown =
        "location.href + ' ' + document.readyState + ' ' + !!document.getElementById('fab')";
    auto expect_client = [&](const std::string& url) {
      SCOPED_TRACE(url);
      std::string want = nlohmann::json(url + " complete true").dump();
      EXPECT_EQ(wait_for(*w, shown, want, 15s), want);
    };
    expect_client(origin + "/");

    // Each time the network process dies, WebKit starts another once it has noticed the loss
    // (a question about stored data needs one); until then, a navigation
    // handed over would go to the dead process and be lost with it.
    auto lose_network_process = [&] {
      pid_t lost = single_new(kNetworkProcess, before);
      ASSERT_TRUE(kill_and_wait(lost));
      ASSERT_TRUE(wait_until([&] {
        auto asked = std::make_shared<std::promise<void>>();
        auto answered = asked->get_future();
        app.remove_site_data("https://nothing.invalid",
                             [asked](wv::Outcome) { asked->set_value(); });
        answered.wait_for(2s);
        auto now = live_children(kNetworkProcess);
        return std::any_of(now.begin(), now.end(),
                           [&](pid_t pid) { return !before.count(pid) && pid != lost; });
      }));
    };
    lose_network_process();
    ASSERT_TRUE(w->navigate(origin + "/?again"));
    expect_client(origin + "/?again");

    // And again: each new network process is given the trust.
    lose_network_process();
    ASSERT_TRUE(w->navigate(origin + "/?third"));
    expect_client(origin + "/?third");
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
