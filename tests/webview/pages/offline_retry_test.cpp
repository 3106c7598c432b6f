// The start page's offline state in a real WebKit window against a scripted native side: the
// load with "offline=1" tries the web client once more by itself, once per offline episode.
#include <gtest/gtest.h>

#include "pages_fixture.h"

using namespace pages;
using testsupport::run_app;
using testsupport::wait_loaded;

namespace {

const char* kOrigin = "app://localhost/";

TEST(StartPageOffline, TriesTheWebClientByItselfOncePerEpisodeThenWaitsForTheUser) {
  enum class Act { Load, Retry };
  struct Step {
    const char* name;
    Act act;
    const char* page;  // for Load
    bool opens;        // open_app is called
  };
  // The native side answers "opened" each time, as when the web client answers but then
  // can't sync and sends the window back here with "offline=1".
  const Step steps[] = {
      {"first offline load retries", Act::Load, "index.html?offline=1", true},
      {"the load after that try waits", Act::Load, "index.html?offline=1", false},
      {"the user's retry opens", Act::Retry, nullptr, true},
      {"and its failure waits again", Act::Load, "index.html?from=gate&offline=1", false},
      {"a plain load ends the episode", Act::Load, "index.html", true},
      {"the next episode retries once", Act::Load, "index.html?offline=1", true},
      {"and then waits", Act::Load, "index.html?offline=1", false},
  };
  auto fake = std::make_shared<FakeNative>();
  int status = run_app(page_spec(fake), [&](wv::App& app) {
    DropHeldAtEnd drop{*fake};
    fake->answer("session_status", {{"signedIn", true}, {"label", "سارة"}, {"email", "s@x"}});
    fake->answer("open_app", {{"opened", true}, {"offline", false}});
    auto w = app.create_window(main_window("test-local.html"));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(wait_loaded(*w, std::string(kOrigin) + "test-local.html"));
    for (const auto& s : steps) {
      SCOPED_TRACE(s.name);
      const size_t statuses = fake->count("session_status");
      const size_t opens = fake->count("open_app");
      if (s.act == Act::Load) {
        ASSERT_TRUE(w->navigate(std::string(kOrigin) + s.page));
        ASSERT_TRUE(wait_loaded(*w, std::string(kOrigin) + s.page));
      } else {
        eval(*w, "document.getElementById('apple').click()");
      }
      ASSERT_TRUE(fake->wait_calls("session_status", statuses + 1));
      if (s.opens) {
        ASSERT_TRUE(fake->wait_calls("open_app", opens + 1));
      } else {
        // The page calls "open_app" on the answer to "session_status", if at all.
        ASSERT_TRUE(fake->fence(*w));
      }
      EXPECT_EQ(fake->count("open_app"), opens + (s.opens ? 1 : 0));
      // The signed-in mark shows in every state; offline loads keep the retry button.
      const bool offline =
          std::string(s.page ? s.page : "offline=1").find("offline=1") != std::string::npos;
      EXPECT_EQ(await(*w, "document.getElementById('out').hidden", "false"), "false");
      if (s.act == Act::Load) {
        EXPECT_EQ(Json::parse(eval(*w,
                                   "[document.getElementById('google').hidden,"
                                   " document.getElementById('apple').textContent]"),
                              nullptr, false),
                  Json({offline, offline ? "حاول مرة ثانية" : "الدخول بحساب Apple"}));
      }
    }
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
