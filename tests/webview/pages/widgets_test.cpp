// The glance and mini widget pages with their shared core, in real WebKit windows, fed
// with scripted plans and focus states.
#include <gtest/gtest.h>

#include "pages_fixture.h"

using namespace pages;
using testsupport::run_app;
using testsupport::wait_loaded;

namespace {

const char* kOddTitle = "<b>x</b> & \"y\" | z";
const char* kOddMeeting = "<i>a|b</i> & c";

Json idle_focus(int64_t left = 1500000, int64_t total = 1500000, Json task = nullptr) {
  return {
      {"running", false}, {"left", left}, {"total", total}, {"task", task}, {"finished", false}};
}

Json plan(bool ready, Json tasks, Json meeting, Json focus = idle_focus()) {
  return {{"ready", ready},
          {"day", "2025-03-07"},
          {"tasks", tasks},
          {"meeting", meeting},
          {"focus", focus}};
}

Json task(const std::string& id, const std::string& title, bool done,
          const std::string& time = "") {
  return {{"id", id}, {"title", title}, {"done", done}, {"time", time}, {"date", "2025-03-07"}};
}

// Five tasks, two of them (t1, t3) done.
Json five_tasks(bool t4_done = false) {
  return Json::array({task("t1", "أول", true, "08:00"), task("t2", kOddTitle, false, "09:00"),
                      task("t3", "ثالث", true), task("t4", "رابع", t4_done),
                      task("t5", "خامس", false, "17:45")});
}

const Json kMeeting = {{"title", kOddMeeting}, {"start", "10:30"}, {"end", "11:00"}};

Json parse_eval(const wv::Window& w, const std::string& expr) {
  auto text = eval(w, expr);
  auto value = Json::parse(text, nullptr, false);
  return value.is_discarded() ? Json(text) : value;
}

// A widget window whose page runs on the test's clock (kTestClock).
wv::WindowOptions clocked_widget(const std::string& label) {
  auto o = widget_window(label);
  o.init_script = kTestClock;
  return o;
}

// Moves the page's clock on; its repeating timers that fall due run.
void advance(const wv::Window& w, int ms) {
  eval(w, "__clock.advance(" + std::to_string(ms) + "); null");
}

void answer_widget_commands(FakeNative& fake) {
  for (auto cmd : {"widget_open", "widget_mini", "widget_quick_add", "widget_tray_title"})
    fake.answer(cmd, nullptr);
  fake.answer("focus_set", idle_focus());
}

// Opens a widget window and waits until its page has loaded and shows the count of
// five_tasks() ("2/5"); the reason when it does not.
wv::Result<wv::Window> open_widget(wv::App& app, const wv::WindowOptions& options) {
  auto w = app.create_window(options);
  if (!w) return w;
  const std::string url = "app://localhost/" + options.page;
  if (!wait_loaded(*w, url)) return std::unexpected(url + " did not load");
  const std::string count = options.label == "glance"
                                ? "document.querySelector('#ring b').textContent"
                                : "count.textContent";
  const std::string shown = await(*w, count, "\"2/5\"");
  if (shown != "\"2/5\"") return std::unexpected(options.label + " shows " + shown);
  return w;
}

// Runs a scenario in an application of its own on the fake native side, with the widget
// window open as open_widget leaves it; the scenario ends before the application does.
void run_widget(std::shared_ptr<FakeNative> fake, const wv::WindowOptions& options,
                const std::function<void(wv::App&, wv::Window&)>& scenario) {
  int status = run_app(page_spec(fake), [&](wv::App& app) {
    DropHeldAtEnd drop{*fake};
    auto w = open_widget(app, options);
    ASSERT_TRUE(w) << w.error();
    scenario(app, *w);
  });
  EXPECT_EQ(status, 0);
}

TEST(WidgetPages, BeforeTheFirstPlanBothPagesShowTheirEmptyState) {
  auto fake = std::make_shared<FakeNative>();
  answer_widget_commands(*fake);
  fake->answer("cloud_today", plan(false, Json::array(), nullptr));
  int status = run_app(page_spec(fake), [&](wv::App& app) {
    DropHeldAtEnd drop{*fake};
    auto glance = app.create_window(clocked_widget("glance"));
    auto mini = app.create_window(clocked_widget("mini"));
    ASSERT_TRUE(glance && mini);
    ASSERT_TRUE(wait_loaded(*glance, "app://localhost/widgets/glance.html"));
    ASSERT_TRUE(wait_loaded(*mini, "app://localhost/widgets/mini.html"));
    ASSERT_TRUE(fake->wait_calls("cloud_today", 2));
    // The plan's answers came before the fences' and were shown.
    ASSERT_TRUE(fake->fence(*glance));
    ASSERT_TRUE(fake->fence(*mini));

    EXPECT_EQ(parse_eval(*glance,
                         "[document.title, document.querySelector('#ring b').textContent,"
                         " document.querySelectorAll('#ring "
                         "circle')[1].getAttribute('stroke-dasharray').split(' ')[0],"
                         " document.getElementById('tasks').innerHTML,"
                         " document.getElementById('focusLbl').textContent,"
                         " document.getElementById('next').textContent]"),
              Json({"لومرا · لمحة اليوم", "0/0", "0",
                    "<div class=\"empty\">افتح لومرا مرة عشان نجهّز يومك هنا.</div>", "ابدأ تركيز",
                    "ما فيه اجتماعات باقية اليوم"}));
    EXPECT_EQ(parse_eval(*mini,
                         "[document.title, clock.textContent, ftask.textContent, count.textContent,"
                         " document.querySelector('#tring b').textContent]"),
              Json({"لومرا · نافذة مصغّرة", "25:00", "اضغط وابدأ 25 دقيقة", "0/0", "0%"}));
    // Nothing runs, so the tray title was cleared once by each page, also after a tick.
    advance(*glance, 1000);
    advance(*mini, 1000);
    ASSERT_TRUE(fake->fence(*glance));
    ASSERT_TRUE(fake->fence(*mini));
    auto titles = fake->calls("widget_tray_title");
    ASSERT_EQ(titles.size(), 2u);
    for (auto& c : titles) EXPECT_TRUE(c.args["title"].is_null());
  });
  EXPECT_EQ(status, 0);
}

TEST(WidgetPages, GlanceShowsRingNextMeetingAndOpenTasksFirst) {
  auto fake = std::make_shared<FakeNative>();
  answer_widget_commands(*fake);
  fake->answer("cloud_today", plan(true, five_tasks(), kMeeting));
  fake->answer("cloud_toggle_task", plan(true, five_tasks(true), kMeeting));
  run_widget(fake, clocked_widget("glance"), [&](wv::App& app, wv::Window& w) {
    // The arc covers 40% of the circle of r = (64 - 7) / 2, and sizes arrive as styles.
    EXPECT_EQ(parse_eval(w, R"((function () {
        var c = document.querySelectorAll('#ring circle');
        var d = c[1].getAttribute('stroke-dasharray').split(' ').map(Number);
        var ring = document.querySelector('#ring .ring');
        return [c[1].getAttribute('r'), Math.abs(d[1] - 2 * Math.PI * 28.5) < 1e-9,
                Math.abs(d[0] / d[1] - 0.4) < 1e-9, c[1].getAttribute('stroke'),
                c[0].getAttribute('stroke'), ring.style.width, ring.getAttribute('style'),
                document.querySelector('#ring b').style.fontSize];
      })())"),
              Json({"28.5", true, true, "#6D5BFF", "#EEEBFF", "64px", "width: 64px; height: 64px;",
                    "16px"}));

    // Three rows, open tasks first, titles and times as text.
    EXPECT_EQ(
        parse_eval(w,
                   "Array.from(document.querySelectorAll('#tasks [data-task]'), function (e) {"
                   " return [e.dataset.task, e.querySelector('.t').textContent,"
                   " e.querySelector('small').textContent, e.getAttribute('aria-pressed'),"
                   " e.querySelector('.t').children.length]; })"),
        Json({{"t2", kOddTitle, "09:00", "false", 0},
              {"t4", "رابع", "", "false", 0},
              {"t5", "خامس", "17:45", "false", 0}}));
    EXPECT_EQ(parse_eval(w,
                         "[document.querySelector('#next b').textContent,"
                         " document.querySelector('#next .num').textContent,"
                         " document.querySelector('#next b').children.length,"
                         " document.getElementById('focusLbl').textContent]"),
              Json({kOddMeeting, "10:30", 0, "ابدأ تركيز"}));

    // The window's height follows the page at the width 380.
    int body = Json::parse(eval(w, "Math.ceil(document.body.scrollHeight)")).get<int>();
    std::pair<int, int> size;
    for (int i = 0; i < 400; ++i) {
      size = w.inner_size().value_or(std::pair<int, int>{});
      if (size == std::pair<int, int>{380, body}) break;
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(size, (std::pair<int, int>{380, body}));

    // Clicking between the rows does nothing; clicking a row toggles that task.
    eval(w, "document.getElementById('tasks').click()");
    ASSERT_TRUE(fake->fence(w));
    EXPECT_EQ(fake->count("cloud_toggle_task"), 0u);
    eval(w, "document.querySelector('[data-task=\"t4\"] .t').click()");
    ASSERT_TRUE(fake->wait_calls("cloud_toggle_task", 1));
    EXPECT_EQ(fake->calls("cloud_toggle_task")[0].args, Json({{"id", "t4"}}));
    EXPECT_EQ(
        await(w,
              "Array.from(document.querySelectorAll('#tasks [data-task]'), e => e.dataset.task)"
              ".join() + ' ' + document.querySelector('#ring b').textContent",
              "\"t2,t5,t1 3/5\""),
        "\"t2,t5,t1 3/5\"");

    // A change announced by the native side refreshes at once.
    const size_t refreshes = fake->count("cloud_today");
    app.emit("lumra:widgets-changed", "tasks");
    EXPECT_TRUE(fake->wait_calls("cloud_today", refreshes + 1, 2s));
  });
}

TEST(WidgetPages, GlanceActionsReachTheNativeSide) {
  auto fake = std::make_shared<FakeNative>();
  answer_widget_commands(*fake);
  fake->answer("cloud_today", plan(true, five_tasks(), kMeeting));
  run_widget(fake, clocked_widget("glance"), [&](wv::App&, wv::Window& w) {
    auto hidden_soon = [&] {
      for (int i = 0; i < 400; ++i) {
        auto visible = w.is_visible();
        if (visible && !*visible) return true;
        std::this_thread::sleep_for(25ms);
      }
      return false;
    };
    ASSERT_TRUE(w.is_visible().value_or(false));
    eval(w, "document.getElementById('open').click()");
    ASSERT_TRUE(fake->wait_calls("widget_open", 1));
    EXPECT_EQ(fake->calls("widget_open")[0].args, Json({{"url", "lumra://today"}}));
    EXPECT_TRUE(hidden_soon());

    ASSERT_TRUE(w.show());
    eval(w, "document.getElementById('capture').click()");
    ASSERT_TRUE(fake->wait_calls("widget_quick_add", 1));
    EXPECT_TRUE(hidden_soon());

    ASSERT_TRUE(w.show());
    ASSERT_TRUE(w.is_visible().value_or(false));
    eval(w, "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}))");
    EXPECT_TRUE(hidden_soon());
  });
}

TEST(WidgetPages, FocusStartsAndPausesFromTheGlance) {
  auto fake = std::make_shared<FakeNative>();
  answer_widget_commands(*fake);
  fake->answer("cloud_today", plan(true, five_tasks(), kMeeting));
  run_widget(fake, clocked_widget("glance"), [&](wv::App&, wv::Window& w) {
    eval(w, "document.getElementById('focus').click()");
    ASSERT_TRUE(fake->wait_calls("focus_set", 1));
    Json start = fake->calls("focus_set")[0].args;
    EXPECT_EQ(start["running"], true);
    EXPECT_EQ(start["total"], 1500000);
    EXPECT_EQ(start["left"], 1500000);
    EXPECT_EQ(start["task"], kOddTitle);  // the first open task
    ASSERT_TRUE(fake->wait_calls("widget_mini", 1));
    EXPECT_EQ(fake->calls("widget_mini")[0].args, Json({{"show", true}}));
    EXPECT_EQ(eval(w, "focusLbl.textContent"), "\"25:00 · وقّف\"");

    // The tray title follows the running clock.
    advance(w, 1500);
    ASSERT_TRUE(fake->fence(w));
    auto titles = fake->calls("widget_tray_title");
    ASSERT_EQ(titles.size(), 3u);  // cleared at the start, then each second shown
    EXPECT_EQ(titles[1].args["title"], "25:00");
    EXPECT_EQ(titles[2].args["title"], "24:59");
    EXPECT_EQ(eval(w, "focusLbl.textContent"), "\"24:59 · وقّف\"");

    eval(w, "document.getElementById('focus').click()");
    ASSERT_TRUE(fake->wait_calls("focus_set", 2));
    Json pause = fake->calls("focus_set")[1].args;
    EXPECT_EQ(pause["running"], false);
    EXPECT_EQ(pause["left"], 1500000 - 1500);
    EXPECT_EQ(pause["task"], kOddTitle);
    EXPECT_EQ(eval(w, "focusLbl.textContent"), "\"ابدأ تركيز\"");
    ASSERT_TRUE(fake->fence(w));
    EXPECT_EQ(fake->count("widget_mini"), 1u);  // pausing doesn't open the mini window
    EXPECT_TRUE(fake->calls("widget_tray_title").back().args["title"].is_null());

    // Resuming runs the time that was left.
    eval(w, "document.getElementById('focus').click()");
    ASSERT_TRUE(fake->wait_calls("focus_set", 3));
    Json resume = fake->calls("focus_set")[2].args;
    EXPECT_EQ(resume["running"], true);
    EXPECT_EQ(resume["left"], pause["left"]);
  });
}

TEST(WidgetPages, MiniShowsProgressAndNotifiesOnceWhenASessionEnds) {
  auto fake = std::make_shared<FakeNative>();
  answer_widget_commands(*fake);
  // A short session, so that it ends within the test.
  fake->answer("cloud_today", plan(true, five_tasks(), kMeeting, idle_focus(1500, 1500, "مهمة")));
  run_widget(fake, clocked_widget("mini"), [&](wv::App&, wv::Window& w) {
    EXPECT_EQ(parse_eval(w,
                         "[document.querySelector('#tring b').textContent,"
                         " document.querySelector('#tring .ring').style.width,"
                         " document.querySelector('#tring b').style.fontSize,"
                         " clock.textContent, ftask.textContent,"
                         " document.querySelector('#next b').textContent,"
                         " document.querySelector('#fring b').textContent]"),
              Json({"40%", "71px", "18px", "00:02", "مهمة", kOddMeeting, ""}));

    eval(w, "document.getElementById('focus').click()");
    ASSERT_TRUE(fake->wait_calls("focus_set", 1));
    EXPECT_EQ(fake->calls("focus_set")[0].args["running"], true);
    EXPECT_EQ(fake->calls("focus_set")[0].args["task"], "مهمة");

    // A second later the session runs still; a second after that it has ended.
    advance(w, 1000);
    ASSERT_TRUE(fake->fence(w));
    EXPECT_EQ(fake->notes().size(), 0u);
    EXPECT_EQ(fake->count("focus_set"), 1u);
    advance(w, 1000);
    ASSERT_TRUE(fake->wait_notes(1));
    EXPECT_EQ(fake->notes()[0], std::make_pair(std::string("خلصت جلسة التركيز"),
                                               std::string("«مهمة» · خذ لك استراحة")));
    // The page renders every second, but the ended session is notified once, and its end
    // is reported once, as a pause with nothing left.
    advance(w, 3000);
    ASSERT_TRUE(fake->fence(w));
    EXPECT_EQ(fake->notes().size(), 1u);
    auto sets = fake->calls("focus_set");
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[1].args,
              Json({{"running", false}, {"left", 0}, {"total", 1500}, {"task", "مهمة"}}));

    // The cards and the title bar.
    eval(w, "document.getElementById('today').click(); document.getElementById('close').click();");
    ASSERT_TRUE(fake->wait_calls("widget_open", 1));
    ASSERT_TRUE(fake->wait_calls("widget_mini", 1));
    EXPECT_EQ(fake->calls("widget_open")[0].args, Json({{"url", "lumra://today"}}));
    EXPECT_EQ(fake->calls("widget_mini")[0].args, Json({{"show", false}}));
    EXPECT_EQ(
        parse_eval(w,
                   "[document.querySelector('.tbar').hasAttribute('data-webview-drag-region'),"
                   " document.querySelector('.tbar span').hasAttribute('data-webview-drag-region'),"
                   " document.getElementById('min').hasAttribute('data-webview-drag-region')]"),
        Json({true, true, false}));
  });
}

// Counts the page's renders from now on: both pages ask the core for the next meeting at every
// render, so a counting wrapper of that member sees each one.
const char* kCountRenders = R"(
    window.renders = 0;
    (function (core) {
      var next = core.nextMeeting;
      core.nextMeeting = function () { window.renders++; return next.apply(this, arguments); };
    })(window.LumraWidgets);
    true)";

TEST(WidgetPages, MiniWritesNothingWhileItsViewStaysTheSame) {
  auto fake = std::make_shared<FakeNative>();
  answer_widget_commands(*fake);
  fake->answer("cloud_today", plan(true, five_tasks(), kMeeting));
  run_widget(fake, widget_window("mini"), [&](wv::App& app, wv::Window& w) {
    // Every change to the page from now on, through renders each second and a refresh that
    // brings the same plan again.
    ASSERT_EQ(eval(w, R"(
        window.changes = [];
        new MutationObserver(function (records) {
          records.forEach(function (r) {
            var e = r.target.nodeType === 1 ? r.target : r.target.parentElement;
            window.changes.push(e.closest('[id]') ? e.closest('[id]').id : e.nodeName);
          });
        }).observe(document.body, {subtree: true, childList: true, characterData: true,
                                   attributes: true});
        true)"),
              "true");
    ASSERT_EQ(eval(w, kCountRenders), "true");
    const size_t refreshes = fake->count("cloud_today");
    app.emit("lumra:widgets-changed", "tasks");
    ASSERT_TRUE(fake->wait_calls("cloud_today", refreshes + 1));
    ASSERT_EQ(await(w, "window.renders >= 3", "true"), "true");
    EXPECT_EQ(parse_eval(w, "window.changes"), Json::array());

    // A plan that changes the count changes the count, its ring and nothing else.
    fake->answer("cloud_today", plan(true, five_tasks(true), kMeeting));
    app.emit("lumra:widgets-changed", "tasks");
    ASSERT_EQ(await(w, "count.textContent", "\"3/5\""), "\"3/5\"");
    Json changed = parse_eval(w, "Array.from(new Set(window.changes)).sort()");
    EXPECT_EQ(changed, Json({"count", "tring"}));
  });
}

TEST(WidgetPages, GlanceSortsTheDayOncePerPlanNotAtEveryRender) {
  auto fake = std::make_shared<FakeNative>();
  answer_widget_commands(*fake);
  fake->answer("cloud_today", plan(true, five_tasks(), kMeeting));
  run_widget(fake, widget_window("glance"), [&](wv::App&, wv::Window& w) {
    // Calls made from here on: one already on its way when the counting starts is counted too.
    const size_t before = fake->count("cloud_today");
    ASSERT_EQ(eval(w, R"(
        window.sorts = 0;
        (function (core) {
          var sort = core.sortTasks;
          core.sortTasks = function () { window.sorts++; return sort.apply(this, arguments); };
        })(window.LumraWidgets);
        true)"),
              "true");
    ASSERT_EQ(eval(w, kCountRenders), "true");
    ASSERT_EQ(await(w, "window.renders >= 3", "true"), "true");
    // Each plan adopted since is sorted once at most; the renders between plans sort nothing.
    int sorts = Json::parse(eval(w, "window.sorts")).get<int>();
    EXPECT_LE(static_cast<size_t>(sorts), fake->count("cloud_today") - before);
  });
}

}  // namespace
