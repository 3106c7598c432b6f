// The main window's initialisation script (session installer and bridge) on a local page
// and on the stand-in web client, in real WebKit windows, against a scripted native side.
#include <gtest/gtest.h>

#include "pages_fixture.h"
#include "config/build_config.h"

using namespace pages;
using testsupport::run_app;
using testsupport::wait_loaded;

namespace {

// Standing answer to session_status in the remote tests; the test at 836 later finds its label and
// email as __LUMRA_DESKTOP__.user's name and email.
const Json kSignedIn = {{"signedIn", true}, {"label", "سارة"}, {"email", "sara@example.com"}};

// Builds the cloud_snapshot answer: one task and one meeting dated `day`, plus the settings patch.
// Callers pass the page's own date read through kYmd, so the records fall on the day the page
// shows and its task title can be found rendered.
Json snapshot_for(const std::string& day, const Json& settings_patch) {
  Json task = {{"cal", ""},       {"date", day},          {"done", false},
               {"dur", 30},       {"id", "task-0001"},    {"person", nullptr},
               {"prio", false},   {"project", ""},        {"subs", Json::array()},
               {"time", "09:30"}, {"title", "راجع الخطة"}};
  Json meeting = {{"date", day},     {"end", "11:00"},   {"id", "meet-0001"},
                  {"src", "google"}, {"start", "10:00"}, {"title", "اجتماع الفريق"},
                  {"who", ""}};
  return {{"tasksState", {{"day", day}, {"tasks", {task}}}},
          {"meetState", {{"day", day}, {"meetings", {meeting}}}},
          {"settingsPatch", settings_patch}};
}

// After a reload (the page's `probe` is gone): hydrated, and the web client has rendered
// with the desktop session ready.
bool await_live(const wv::Window& w) {
  // The four values are joined as strings: probe is "undefined" only after a reload, the hydrated
  // flag is "1", rendered is "1", and pending prints as "false". Setting window.probe before
  // releasing the snapshot is what makes the first part prove a new load.
  const std::string want = R"("undefined11false")";
  return await(w,
               "String(window.probe) + sessionStorage.getItem('lumra-hydrated') +"
               " document.documentElement.dataset.rendered + __LUMRA_DESKTOP__.pending",
               want) == want;
}

// eval gives JSON text; parsing without exceptions keeps a non-JSON result as a plain JSON string,
// so a comparison fails and shows the text instead of throwing.
Json parse_eval(const wv::Window& w, const std::string& expr) {
  auto text = eval(w, expr);
  auto value = Json::parse(text, nullptr, false);
  return value.is_discarded() ? Json(text) : value;
}

// One web client server serves every test of the suite; it is built once before the first test and
// freed after the last.
class RemoteBridge : public ::testing::Test {
 protected:
  // A raw pointer held statically, so the server lives across all tests of the suite rather than
  // being started per test.
  static void SetUpTestSuite() { server_ = new WebClientServer(); }
  // Resetting the pointer after the delete leaves no dangling value should the suite be set up
  // again.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Every test stops at once when the server could not start, instead of timing out on loads that
  // never arrive.
  void SetUp() override { ASSERT_EQ(server_->error(), ""); }

  // Opens the web client in the main window and takes it through the gated load to a
  // hydrated live load. The snapshot is answered at once.
  static std::optional<wv::Window> open_live(wv::App& app, FakeNative& fake, Json patch = nullptr) {
    // Answers are registered before the window exists, because the page's start-up calls go out as
    // soon as the initialisation script runs.
    fake.answer("session_status", kSignedIn);
    fake.answer("app_version", "1.0.1");
    fake.answer("show_offline", nullptr);
    fake.answer("sign_out", nullptr);
    fake.answer("cloud_apply_local", nullptr);
    // Holding the snapshot keeps the page in its gated load until the snapshot below is released.
    fake.hold("cloud_snapshot");
    auto w = app.create_window(main_window(server_->url()));
    if (!w) return std::nullopt;
    if (!wait_loaded(*w, server_->url())) return std::nullopt;
    // Two calls come from the gated load, one from the installer and one from the gate; waiting
    // for both means each is held before the answer is given.
    if (!fake.wait_calls("cloud_snapshot", 2)) return std::nullopt;
    // The snapshot's records use the page's own date, so they land on the day it shows.
    Json snap = snapshot_for(Json::parse(eval(*w, kYmd)).get<std::string>(), patch);
    // Marks the gated page; await_live then sees it gone only once a reload has happened.
    eval(*w, "window.probe = 1");
    // The standing answer covers the live load's installer, which asks again after the reload;
    // release answers the two calls already held.
    fake.answer("cloud_snapshot", snap);
    fake.release("cloud_snapshot", snap);
    // Fails unless the page reloaded into a hydrated, rendered, ready session.
    if (!await_live(*w)) return std::nullopt;
    return *w;
  }

  // Null until SetUpTestSuite runs.
  static WebClientServer* server_;
};

WebClientServer* RemoteBridge::server_ = nullptr;

TEST(LocalBridge, MarksThePageAndOffersTheBridgeButLeavesSessionAndStorageAlone) {
  auto fake = std::make_shared<FakeNative>();
  int status = run_app(page_spec(fake), [&](wv::App& app) {
    DropHeldAtEnd drop{*fake};
    // A local page, so none of the session commands are answered.
    auto w = app.create_window(main_window("test-local.html"));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(wait_loaded(*w, "app://localhost/test-local.html"));

    // The mark is a data attribute; eval reports it as the JSON string "1".
    EXPECT_EQ(eval(*w, "document.documentElement.dataset.desktop"), "\"1\"");
    // No session object exists, yet the installer function is defined, the bridge flag is set, and
    // lumraDesktop offers exactly notify, quickAdd and open in that order.
    EXPECT_EQ(eval(*w,
                   "[typeof __LUMRA_DESKTOP__, typeof LumraDesktopSession.installDesktopSession,"
                   " window.__lumraBridge, Object.keys(lumraDesktop)]"),
              R"(["undefined","function",true,["notify","quickAdd","open"]])");
    // The storage operations are the browser's own, and the day records behave as stored.
    EXPECT_EQ(eval(*w,
                   "localStorage.setItem('qv-tasks', '{\"day\":\"2000-01-01\",\"tasks\":[1]}');"
                   "[/native code/.test(String(Storage.prototype.getItem)),"
                   " /native code/.test(String(Storage.prototype.setItem)),"
                   " localStorage.getItem('qv-tasks'), document.documentElement.style.visibility]"),
              R"([true,true,"{\"day\":\"2000-01-01\",\"tasks\":[1]}",""])");

    // The native events are heard but change nothing on a local page. The bridge listened
    // before the fence's listener did, so its listeners are in place once that one is.
    ASSERT_TRUE(fake->listen_for_fence(*w));
    // Both marks would change if any event reloaded the page or reset hydration, so they show
    // whether the events below did anything.
    eval(*w, "window.probe = 1; sessionStorage.setItem('lumra-hydrated', '1')");
    // These three events would route, open the quick-add form or take a fresh snapshot on a remote
    // page.
    app.emit("lumra:open", "lumra://today");
    app.emit("lumra:quick-add", nullptr);
    app.emit("lumra:widgets-changed", "tasks");
    // Waits until every emitted event has reached the page, so the checks below are not made
    // early.
    ASSERT_TRUE(fake->fence_events(*w));
    // Unchanged: probe still 1 (no reload), no hash (no routing), no quick-add click, hydrated
    // flag still "1".
    EXPECT_EQ(eval(*w,
                   "[window.probe, location.hash, window.fabClicks || 0,"
                   " sessionStorage.getItem('lumra-hydrated')]"),
              R"([1,"",0,"1"])");

    // A second run of the initialisation script changes nothing.
    EXPECT_EQ(eval(*w, "window.before = lumraDesktop;" + init_script() +
                           "\n;[lumraDesktop === window.before, typeof __LUMRA_DESKTOP__]"),
              R"([true,"undefined"])");

    // quickAdd clicks the page's quick-add button; notify asks and sends.
    EXPECT_EQ(eval(*w, "lumraDesktop.quickAdd(); window.fabClicks"), "1");
    // notify returns a promise; its value is kept on the page for the await below.
    eval(*w, "lumraDesktop.notify('عنوان', 'نص').then(function (v) { window.notified = v; })");
    EXPECT_EQ(await(*w, "window.notified", "true"), "true");
    // The native side records the notification as a title and body pair.
    ASSERT_TRUE(fake->wait_notes(1));
    EXPECT_EQ(fake->notes().front(), std::make_pair(std::string("عنوان"), std::string("نص")));

    // A local page must never reach any session or cloud command.
    for (auto cmd : {"session_status", "app_version", "cloud_snapshot", "sign_out",
                     "cloud_apply_local", "show_offline"})
      EXPECT_EQ(fake->count(cmd), 0u) << cmd;
  });
  EXPECT_EQ(status, 0);
}

// The remote web client through the gated load: hidden, reading empty day records, dropping
// writes, then hydrated from the snapshot.
TEST_F(RemoteBridge, GatedLoadShowsEmptyDayDropsWritesThenHydratesFromTheSnapshot) {
  auto fake = std::make_shared<FakeNative>();
  int status = run_app(page_spec(fake, server_->cert()), [&](wv::App& app) {
    DropHeldAtEnd drop{*fake};
    // No answer for show_offline here; the gated load must not go offline.
    fake->answer("session_status", kSignedIn);
    fake->answer("app_version", "1.0.1");
    fake->answer("cloud_apply_local", nullptr);
    fake->hold("cloud_snapshot");
    auto w = app.create_window(main_window(server_->url()));
    // Asserted because everything below needs the window.
    ASSERT_TRUE(w) << w.error();
    // The server's URL is the page URL expected once loading ends.
    ASSERT_TRUE(wait_loaded(*w, server_->url()));
    ASSERT_TRUE(fake->wait_calls("cloud_snapshot", 2));  // the installer's and the gate's
    // The page's own date, later used for the empty records and the snapshot.
    const std::string day = Json::parse(eval(*w, kYmd)).get<std::string>();

    // Gated state: marked as desktop, hidden, session pending, nothing rendered yet.
    EXPECT_EQ(eval(*w,
                   "[document.documentElement.dataset.desktop,"
                   " document.documentElement.style.visibility,"
                   " __LUMRA_DESKTOP__.pending, document.documentElement.dataset.rendered || '']"),
              R"(["1","hidden",true,""])");

    // Demo data already in storage (written past the gate) stays invisible to the page.
    eval(*w,
         "localStorage['qv-tasks'] = '{\"day\":\"2000-01-01\",\"tasks\":[{\"id\":\"demo\"}]}';"
         "localStorage['qv-settings'] = '{\"theme\":\"light\",\"lang\":\"ar\"}';");
    // The gate's getItem shows empty task and meeting records for today whatever is stored, while
    // settings read through as stored.
    EXPECT_EQ(
        parse_eval(*w,
                   "[localStorage.getItem('qv-tasks'), localStorage.getItem('qv-meet'),"
                   " localStorage.getItem('qv-settings')]"),
        Json({"{\"day\":\"" + day + "\",\"tasks\":[]}", "{\"day\":\"" + day + "\",\"meetings\":[]}",
              "{\"theme\":\"light\",\"lang\":\"ar\"}"}));
    // Writes of the three keys are dropped; others go through.
    EXPECT_EQ(parse_eval(*w,
                         "localStorage.setItem('qv-tasks', 'x');"
                         "localStorage.setItem('qv-meet', 'y');"
                         "localStorage.setItem('qv-settings', '{}');"
                         "localStorage.setItem('other', '1');"
                         "sessionStorage.setItem('qv-tasks', 's');"
                         "[localStorage['qv-tasks'], localStorage['qv-meet'] === undefined,"
                         " localStorage['qv-settings'], localStorage['other'],"
                         " sessionStorage['qv-tasks']]"),
              Json({"{\"day\":\"2000-01-01\",\"tasks\":[{\"id\":\"demo\"}]}", true,
                    "{\"theme\":\"light\",\"lang\":\"ar\"}", "1", "s"}));

    // Only the theme is patched; stored members such as lang must survive the merge.
    Json snap = snapshot_for(day, {{"theme", "dark"}});
    // Set before release so await_live can prove the reload.
    eval(*w, "window.probe = 1");
    fake->answer("cloud_snapshot", snap);
    fake->release("cloud_snapshot", snap);
    // After this the page is the live load, not the gated one.
    ASSERT_TRUE(await_live(*w));

    // The live load: the snapshot's records, the merged settings, the web client's view.
    EXPECT_EQ(parse_eval(*w, "JSON.parse(localStorage.getItem('qv-tasks'))"), snap["tasksState"]);
    // Same for the meetings record.
    EXPECT_EQ(parse_eval(*w, "JSON.parse(localStorage.getItem('qv-meet'))"), snap["meetState"]);
    // Merge example: stored {"theme":"light","lang":"ar"} with patch {"theme":"dark"} gives
    // {"theme":"dark","lang":"ar"}.
    EXPECT_EQ(eval(*w, "localStorage.getItem('qv-settings')"),
              R"("{\"theme\":\"dark\",\"lang\":\"ar\"}")");
    // Live view: visible, still marked, the snapshot's task title rendered, the user and version
    // from the start-up calls, no longer pending, snapshot kept.
    EXPECT_EQ(
        parse_eval(*w,
                   "[document.documentElement.style.visibility,"
                   " document.documentElement.dataset.desktop,"
                   " Array.from(document.querySelectorAll('#tasks [data-task] .title'), e => "
                   "e.textContent),"
                   " __LUMRA_DESKTOP__.user, __LUMRA_DESKTOP__.version, __LUMRA_DESKTOP__.pending,"
                   " __LUMRA_DESKTOP__.snapshot !== null]"),
        Json({"",
              "1",
              {"راجع الخطة"},
              {{"name", "سارة"}, {"email", "sara@example.com"}},
              "1.0.1",
              false,
              true}));
    // Neither the gated load nor the hydration pushed anything, and nobody was signed out:
    // a push would have been due before the page's timer for the fence.
    ASSERT_TRUE(fake->fence_after(*w, 400));
    // A push during the gated load or the hydration would have shown here.
    EXPECT_EQ(fake->count("cloud_apply_local"), 0u);
    // sign_out is answered but must not have been called for a signed-in session.
    EXPECT_EQ(fake->count("sign_out"), 0u);
  });
  EXPECT_EQ(status, 0);
}

// Each case runs on the same page: stored settings are set while gated, then the snapshot's patch
// is merged, or the page goes offline when the stored settings are not JSON.
TEST_F(RemoteBridge, SettingsPatchIsMergedOnlyWhenPresentAndBadSettingsGoOffline) {
  // stored is written raw; settings_after is the expected raw text afterwards.
  struct Case {
    const char* name;
    Json patch;
    const char* stored;  // qv-settings before hydration; nullptr: absent
    const char* settings_after;
    bool hydrated;
  };
  // Example: {"theme":"light","x":1} with patch {"theme":"dark"} becomes {"theme":"dark","x":1}; a
  // null patch keeps the text; absent settings start from an empty object.
  const Case cases[] = {
      {"null patch keeps settings", nullptr, R"({"theme":"light","x":1})",
       R"({"theme":"light","x":1})", true},
      {"theme replaces one member",
       {{"theme", "dark"}},
       R"({"theme":"light","x":1})",
       R"({"theme":"dark","x":1})",
       true},
      {"absent settings start empty", {{"theme", "auto"}}, nullptr, R"({"theme":"auto"})", true},
      {"stored settings not JSON", {{"theme", "dark"}}, "oops", "oops", false},
  };
  // One native side for all cases; its call counts keep growing across reloads.
  auto fake = std::make_shared<FakeNative>();
  int status = run_app(page_spec(fake, server_->cert()), [&](wv::App& app) {
    DropHeldAtEnd drop{*fake};
    fake->answer("session_status", kSignedIn);
    fake->answer("app_version", "1.0.1");
    // Needed by the last case, whose failed hydration calls show_offline.
    fake->answer("show_offline", nullptr);
    fake->hold("cloud_snapshot");
    auto w = app.create_window(main_window(server_->url()));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(wait_loaded(*w, server_->url()));
    // Read once; each case's snapshot uses it.
    const std::string day = Json::parse(eval(*w, kYmd)).get<std::string>();
    // Running total of cloud_snapshot calls expected so far: 2 per gated load plus 1 per live
    // load, so 2, 3, then 5, 6, then 8, 9, then 11.
    size_t snapshots = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // From the second case on, the snapshot is held again and the hydrated flag removed before
      // the reload, so the new load is gated again.
      if (snapshots) {
        fake->hold("cloud_snapshot");
        eval(*w, "sessionStorage.removeItem('lumra-hydrated'); location.reload();");
      }
      // Both gated calls of this load must be held before storage is prepared and the snapshot
      // released.
      ASSERT_TRUE(fake->wait_calls("cloud_snapshot", snapshots + 2));
      snapshots += 2;
      // Storage is cleared, then the case's settings are set as a JS string literal, so the
      // hydration merges onto exactly that text.
      eval(*w,
           std::string("localStorage.clear();") +
               (c.stored ? "localStorage['qv-settings'] = " + Json(c.stored).dump() + ";" : ""));
      // Baseline for spotting this case's single offline call.
      size_t offline = fake->count("show_offline");
      Json snap = snapshot_for(day, c.patch);
      eval(*w, "window.probe = 1");
      fake->answer("cloud_snapshot", snap);
      fake->release("cloud_snapshot", snap);
      // A hydrated case reloads into a live load whose installer asks for the snapshot once more.
      if (c.hydrated) {
        snapshots += 1;  // the live load's installer
        ASSERT_TRUE(fake->wait_calls("cloud_snapshot", snapshots));
        ASSERT_TRUE(await_live(*w));
      } else {
        // Bad stored settings end the hydration: show_offline is called once more and no reload
        // follows.
        ASSERT_TRUE(fake->wait_calls("show_offline", offline + 1));
        // What was written before the failure stays; the page stays gated and hidden.
        EXPECT_EQ(parse_eval(*w,
                             "[localStorage['qv-tasks'] !== undefined,"
                             " sessionStorage.getItem('lumra-hydrated'),"
                             " document.documentElement.style.visibility]"),
                  Json({true, nullptr, "hidden"}));
      }
      // eval returns the JSON form of the stored text, so the expectation is dumped the same way.
      EXPECT_EQ(eval(*w, "localStorage['qv-settings']"), Json(c.settings_after).dump());
    }
  });
  EXPECT_EQ(status, 0);
}

// Every start-up call fails, yet the session leaves pending, the page goes offline once and signs
// out, and it stays hidden.
TEST_F(RemoteBridge, FailedStartUpCallsStillMakeTheSessionReadyAndGoOffline) {
  auto fake = std::make_shared<FakeNative>();
  int status = run_app(page_spec(fake, server_->cert()), [&](wv::App& app) {
    DropHeldAtEnd drop{*fake};
    fake->fail("session_status", "x");
    fake->fail("app_version", "x");
    // The snapshot's failure message is passed through as given.
    fake->fail("cloud_snapshot", "ادخل حسابك أول");
    fake->answer("show_offline", nullptr);
    fake->fail("sign_out", "x");
    auto w = app.create_window(main_window(server_->url()));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(wait_loaded(*w, server_->url()));
    // Both failure paths must have run before the page state is read.
    ASSERT_TRUE(fake->wait_calls("show_offline", 1));
    ASSERT_TRUE(fake->wait_calls("sign_out", 1));
    // The web client still renders even though nothing was hydrated.
    ASSERT_EQ(await(*w, "document.documentElement.dataset.rendered", "\"1\""), "\"1\"");
    // Ready but empty: not pending, no user, empty version, no snapshot, no hydrated flag, still
    // hidden.
    EXPECT_EQ(parse_eval(*w,
                         "[__LUMRA_DESKTOP__.pending, __LUMRA_DESKTOP__.user,"
                         " __LUMRA_DESKTOP__.version, __LUMRA_DESKTOP__.snapshot,"
                         " sessionStorage.getItem('lumra-hydrated'),"
                         " document.documentElement.style.visibility]"),
              Json({false, nullptr, "", nullptr, nullptr, "hidden"}));
    // Without a snapshot the web client wrote its own demo data (its mark went through); the
    // gate dropped the day records, and the page saw an empty day.
    EXPECT_EQ(parse_eval(*w,
                         "[localStorage['qv-demo'], localStorage['qv-tasks'] === undefined,"
                         " localStorage['qv-meet'] === undefined,"
                         " document.querySelectorAll('[data-task], [data-meeting]').length]"),
              Json({"1", true, true, 0}));
    // Any later offline call or push would show after this fence.
    ASSERT_TRUE(fake->fence_after(*w, 400));
    // Several failed calls lead to one offline call, not one per failure.
    EXPECT_EQ(fake->count("show_offline"), 1u);
    // The demo writes were dropped by the gate, so nothing was pushed.
    EXPECT_EQ(fake->count("cloud_apply_local"), 0u);
  });
  EXPECT_EQ(status, 0);
}

// Writes at 0, 100 and 200 ms produce one push due 300 ms after the last, near 500 ms; the fence
// at 600 ms comes after it.
TEST_F(RemoteBridge, LiveWritesArePushedOnce300msAfterTheLastOfABurst) {
  auto fake = std::make_shared<FakeNative>();
  int status = run_app(page_spec(fake, server_->cert()), [&](wv::App& app) {
    DropHeldAtEnd drop{*fake};
    // A patch gives the pushed settings a known value.
    auto w = open_live(app, *fake, Json{{"theme", "dark"}});
    ASSERT_TRUE(w);
    // Forgets the calls made while opening, so counts start from the live page.
    fake->clear();

    // The last write also sets the page's timer for the fence, due after any push of the burst.
    eval(*w, R"(
      window.writes = [];
      [0, 100, 200].forEach(function (delay, i) {
        setTimeout(function () {
          localStorage.setItem('qv-tasks', JSON.stringify({day: 'd', tasks: [{id: 'w' + i}]}));
          window.lastWrite = Date.now();
          if (i === 2) setTimeout(function () { __WEBVIEW__.invoke('fence', {}); }, 400);
        }, delay);
      });)");
    // The fence marks the point by which the debounced push must already have happened.
    ASSERT_TRUE(fake->wait_calls("fence", 1));
    auto pushes = fake->calls("cloud_apply_local");
    // Exactly one push for the three writes of the burst.
    ASSERT_EQ(pushes.size(), 1u);
    int64_t last_write = Json::parse(eval(*w, "window.lastWrite")).get<int64_t>();
    // 295 instead of 300 leaves 5 ms of slack between the page's clock and the recorded call time.
    EXPECT_GE(pushes[0].at_ms - last_write, 295);
    // The push carries the last write of the burst, not the earlier ones.
    EXPECT_EQ(pushes[0].args["tasks"], Json({{"day", "d"}, {"tasks", {{{"id", "w2"}}}}}));
    // Untouched records go too, as they stand in storage; this one is the snapshot's.
    EXPECT_EQ(pushes[0].args["meetings"]["meetings"][0]["id"], "meet-0001");
    // Settings as left by the hydration with the dark patch.
    EXPECT_EQ(pushes[0].args["settings"], Json({{"theme", "dark"}}));

    // A record that is not JSON goes as null; other keys and session storage push nothing.
    eval(*w, "localStorage.setItem('other', '1'); sessionStorage.setItem('qv-tasks', '1');");
    // Neither an unrelated key nor session storage should start a push, so the count stays at 1.
    ASSERT_TRUE(fake->fence_after(*w, 400));
    EXPECT_EQ(fake->count("cloud_apply_local"), 1u);
    eval(*w, "localStorage.setItem('qv-meet', 'not json')");
    // Unparseable meeting text is pushed as null rather than skipped.
    ASSERT_TRUE(fake->wait_calls("cloud_apply_local", 2));
    EXPECT_TRUE(fake->calls("cloud_apply_local")[1].args["meetings"].is_null());

    // A failed push shows one notification.
    fake->fail("cloud_apply_local", "تعذر الاتصال");
    eval(*w, "localStorage.setItem('qv-settings', '{\"theme\":\"auto\"}')");
    // A single failed push shows a notification.
    ASSERT_TRUE(fake->wait_notes(1));
    ASSERT_TRUE(fake->fence_after(*w, 400));
    // Checked after the fence so a second, late notification would be counted.
    ASSERT_EQ(fake->notes().size(), 1u);
    // Fixed title and body of the failure notification.
    EXPECT_EQ(fake->notes()[0],
              std::make_pair(std::string("لومرا"), std::string("ما انحفظ التغيير على السحابة")));
  });
  EXPECT_EQ(status, 0);
}

// Edits made through the web client's own controls each lead to a push of the full records.
TEST_F(RemoteBridge, WebClientEditsReachTheCloudCommand) {
  auto fake = std::make_shared<FakeNative>();
  int status = run_app(page_spec(fake, server_->cert()), [&](wv::App& app) {
    DropHeldAtEnd drop{*fake};
    auto w = open_live(app, *fake);
    ASSERT_TRUE(w);
    // Opening pushes nothing, but clearing keeps the push indexes below starting at 1.
    fake->clear();
    // Valid only after a wait_calls has proved at least one push.
    auto last_push = [&] { return fake->calls("cloud_apply_local").back().args; };

    // Add a task through the quick-add form.
    eval(*w, R"(
      document.querySelector('[data-testid="fab"]').click();
      document.getElementById('quickTitle').value = 'اشتر حليب';
      document.getElementById('quickTime').value = '18:15';
      document.getElementById('quickSave').click();)");
    // One push per saved edit.
    ASSERT_TRUE(fake->wait_calls("cloud_apply_local", 1));
    Json tasks = last_push()["tasks"]["tasks"];
    // The snapshot's task stays first and the new one is appended.
    ASSERT_EQ(tasks.size(), 2u);
    EXPECT_EQ(tasks[1]["title"], "اشتر حليب");
    EXPECT_EQ(tasks[1]["time"], "18:15");
    EXPECT_EQ(tasks[1]["done"], false);
    // The new task's id locates its row for the toggle and delete below.
    const std::string id = tasks[1]["id"];

    // Toggle it, then delete it.
    eval(*w, "document.querySelector('[data-task=\"" + id + "\"] [data-act=toggle]').click()");
    // The toggle makes its own push, with done set.
    ASSERT_TRUE(fake->wait_calls("cloud_apply_local", 2));
    EXPECT_EQ(last_push()["tasks"]["tasks"][1]["done"], true);
    eval(*w, "document.querySelector('[data-task=\"" + id + "\"] [data-act=delete]').click()");
    ASSERT_TRUE(fake->wait_calls("cloud_apply_local", 3));
    // After the delete only the snapshot's task is left.
    EXPECT_EQ(last_push()["tasks"]["tasks"].size(), 1u);

    // A meeting, then its deletion.
    eval(*w, R"(
      document.querySelector('[data-testid="fab"]').click();
      document.getElementById('quickKind').value = 'meeting';
      document.getElementById('quickTitle').value = 'مكالمة';
      document.getElementById('quickTime').value = '14:00';
      document.getElementById('quickEnd').value = '14:30';
      document.getElementById('quickSave').click();)");
    ASSERT_TRUE(fake->wait_calls("cloud_apply_local", 4));
    Json meetings = last_push()["meetings"]["meetings"];
    // The snapshot's meeting first, the new one second.
    ASSERT_EQ(meetings.size(), 2u);
    EXPECT_EQ(meetings[1]["title"], "مكالمة");
    EXPECT_EQ(meetings[1]["start"], "14:00");
    EXPECT_EQ(meetings[1]["end"], "14:30");
    // Deleting the snapshot's meeting leaves the new one alone.
    eval(*w, "document.querySelector('[data-meeting=\"meet-0001\"] [data-act=delete]').click()");
    ASSERT_TRUE(fake->wait_calls("cloud_apply_local", 5));
    EXPECT_EQ(last_push()["meetings"]["meetings"].size(), 1u);
    EXPECT_EQ(last_push()["meetings"]["meetings"][0]["title"], "مكالمة");
  });
  EXPECT_EQ(status, 0);
}

// The cases run in order on one live page; where nothing happens, the expected hash is the one the
// case before left.
TEST_F(RemoteBridge, OpenRoutesQuickAddsOrIgnoresDeepLinks) {
  // Reload means the page loaded again at the new route, QuickAdd means the form opened without a
  // reload.
  enum class Then { Nothing, Reload, QuickAdd };
  struct Case {
    const char* url;  // nullptr: no argument
    bool by_event;
    Then then;
    const char* hash;
  };
  // A bare root, a trailing slash, an auth callback, an unknown host and no argument all leave the
  // page alone; new, quick-add and add/task open the form.
  const Case cases[] = {
      {"lumra://today", false, Then::Reload, "#today"},
      {"lumra://today/", false, Then::Nothing, "#today"},
      {"lumra://auth/callback?code=abc", false, Then::Nothing, "#today"},
      {"lumra:///", false, Then::Nothing, "#today"},
      {nullptr, false, Then::Nothing, "#today"},
      {"/vision/", false, Then::Reload, "#vision"},
      {"lumra://today?from=tray", false, Then::Reload, "#today?from=tray"},
      {"lumra://new", false, Then::QuickAdd, "#today?from=tray"},
      {"lumra://quick-add", false, Then::QuickAdd, "#today?from=tray"},
      {"lumra://add/task", false, Then::QuickAdd, "#today?from=tray"},
      {"lumra://home", true, Then::Reload, "#home"},
      {"lumra://authority", true, Then::Nothing, "#home"},
  };
  auto fake = std::make_shared<FakeNative>();
  int status = run_app(page_spec(fake, server_->cert()), [&](wv::App& app) {
    DropHeldAtEnd drop{*fake};
    // No patch: the settings stay as the page had them.
    auto w = open_live(app, *fake);
    ASSERT_TRUE(w);
    // The fence needs its own listener on this page before any event is emitted.
    ASSERT_TRUE(fake->listen_for_fence(*w));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url ? c.url : "(none)");
      // Each case starts marked and with the form hidden, so a reload or a form opening shows.
      eval(*w, "window.probe = 1; document.getElementById('quick').hidden = true;");
      // By event, a missing URL is sent as a JSON null; by call, open gets no argument at all.
      if (c.by_event)
        app.emit("lumra:open", c.url ? Json(c.url) : Json());
      else
        eval(*w, std::string("lumraDesktop.open(") + (c.url ? Json(c.url).dump() : "") + ")");
      // The reloaded page lost its fence listener, so it is added again.
      if (c.then == Then::Reload) {
        ASSERT_EQ(await(*w, "String(window.probe) + document.documentElement.dataset.rendered",
                        "\"undefined1\""),
                  "\"undefined1\"");
        ASSERT_TRUE(fake->listen_for_fence(*w));
      } else {
        // A link is handled as its event arrives; one opened from the page at once.
        if (c.by_event) ASSERT_TRUE(fake->fence_events(*w));
        // No reload happened.
        EXPECT_EQ(eval(*w, "window.probe"), "1");
      }
      EXPECT_EQ(eval(*w, "location.hash"), Json(c.hash).dump());
      // Only quick-add cases leave the form open.
      EXPECT_EQ(eval(*w, "document.getElementById('quick').hidden"),
                c.then == Then::QuickAdd ? "false" : "true");
    }
    // The quick-add event opens the form on a live page; a second quick add leaves it open,
    // as when a second launch hands over one quick-add link (its event, then the link itself).
    eval(*w, "document.getElementById('quick').hidden = true;");
    // A quick-add event opens the form on a live page.
    app.emit("lumra:quick-add", nullptr);
    EXPECT_EQ(await(*w, "document.getElementById('quick').hidden", "false"), "false");
    // Repeated quick adds must not close the open form.
    app.emit("lumra:quick-add", nullptr);
    app.emit("lumra:open", "lumra://new");
    app.emit("lumra:open", "lumra://new");
    // All four events must have arrived before the form is checked.
    ASSERT_TRUE(fake->fence_events(*w));
    EXPECT_EQ(eval(*w, "document.getElementById('quick').hidden"), "false");
  });
  EXPECT_EQ(status, 0);
}

// With the quick-add button gone, quickAdd reloads at #home and opens the form on the new page.
TEST_F(RemoteBridge, QuickAddWithoutTheButtonReloadsHomeAndClicksItThere) {
  auto fake = std::make_shared<FakeNative>();
  int status = run_app(page_spec(fake, server_->cert()), [&](wv::App& app) {
    DropHeldAtEnd drop{*fake};
    auto w = open_live(app, *fake);
    ASSERT_TRUE(w);
    // Away from home and without the button, the form cannot be opened in place.
    eval(*w,
         "location.hash = 'vision'; window.probe = 1;"
         "document.querySelector('[data-testid=\"fab\"]').remove(); lumraDesktop.quickAdd();");
    // probe gone and rendered "1": the page loaded again.
    ASSERT_EQ(await(*w, "String(window.probe) + document.documentElement.dataset.rendered",
                    "\"undefined1\""),
              "\"undefined1\"");
    EXPECT_EQ(eval(*w, "location.hash"), "\"#home\"");
    EXPECT_EQ(await(*w, "document.getElementById('quick').hidden", "false"), "false");
    // The flag carried across the reload is removed once the form has opened.
    EXPECT_EQ(eval(*w, "sessionStorage.getItem('lumra-quick-add')"), "null");
  });
  EXPECT_EQ(status, 0);
}

// Only the plain string "tasks" takes a fresh snapshot; other payloads, or the same word in an
// object, change nothing.
TEST_F(RemoteBridge, WidgetsChangedWithTasksTakesAFreshSnapshot) {
  auto fake = std::make_shared<FakeNative>();
  int status = run_app(page_spec(fake, server_->cert()), [&](wv::App& app) {
    DropHeldAtEnd drop{*fake};
    auto w = open_live(app, *fake);
    ASSERT_TRUE(w);
    // The bridge listened before the fence's listener did.
    ASSERT_TRUE(fake->listen_for_fence(*w));
    // Baseline count of snapshot calls before the events.
    const size_t before = fake->count("cloud_snapshot");
    eval(*w, "window.probe = 1");
    app.emit("lumra:widgets-changed", "focus");
    app.emit("lumra:widgets-changed", Json{{"kind", "tasks"}});
    ASSERT_TRUE(fake->fence_events(*w));
    // No reload and no reset of the hydrated flag.
    EXPECT_EQ(eval(*w, "[window.probe, sessionStorage.getItem('lumra-hydrated')]"), R"([1,"1"])");
    EXPECT_EQ(fake->count("cloud_snapshot"), before);

    // Starts a gated load again and then a live one.
    app.emit("lumra:widgets-changed", "tasks");
    // Gated again (installer and gate), then a live load (installer).
    ASSERT_TRUE(fake->wait_calls("cloud_snapshot", before + 3));
    EXPECT_TRUE(await_live(*w));
  });
  EXPECT_EQ(status, 0);
}

// Remote or local by the host's name against this build's two maker domains. Every host
// here is served by the stand-in (names under .localhost reach loopback).
TEST_F(RemoteBridge, RemoteOnlyBelowTheConfiguredMakerDomains) {
  struct Case {
    std::string host;
    bool remote;
  };
  // Both domains come from the build configuration, so the hosts follow whatever this build sets.
  const std::string maker = lumra::build::kMakerDomain, dev = lumra::build::kMakerDevDomain;
  // "app.x" plus the domain ends in the same letters without the dot before them, and so counts as
  // local.
  const Case cases[] = {
      {"app." + maker, true},
      {"app." + dev, true},
      {"app.deep." + dev, true},
      // Ends with the domain's letters, but not after a dot.
      {"app.x" + maker, false},
      {"app.localhost", false},
  };
  auto fake = std::make_shared<FakeNative>();
  auto spec = page_spec(fake, server_->cert());
  // The certificate is trusted for exactly these hosts, so each HTTPS load below reaches the
  // server.
  spec.extra_cert_hosts.clear();
  for (const auto& c : cases) spec.extra_cert_hosts.push_back(c.host);
  int status = run_app(std::move(spec), [&](wv::App& app) {
    DropHeldAtEnd drop{*fake};
    // Held calls get no answer, so whatever the page asks at start-up stays unanswered until the
    // end.
    fake->hold("cloud_snapshot");
    fake->hold("session_status");
    fake->hold("app_version");
    // Starts local, then navigates the same window to each host in turn.
    auto w = app.create_window(main_window("test-local.html"));
    ASSERT_TRUE(w) << w.error();
    ASSERT_TRUE(wait_loaded(*w, "app://localhost/test-local.html"));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.host);
      // Every host is served from the server's own port.
      std::string url = "https://" + c.host + ":" + std::to_string(server_->port()) + "/";
      ASSERT_TRUE(w->navigate(url));
      ASSERT_TRUE(wait_loaded(*w, url));
      // A remote page gets the desktop session and the storage gate; a local one neither.
      EXPECT_EQ(parse_eval(*w,
                           "[typeof __LUMRA_DESKTOP__, document.documentElement.dataset.desktop,"
                           " /native code/.test(String(Storage.prototype.setItem))]"),
                Json({c.remote ? "object" : "undefined", "1", !c.remote}));
    }
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
