// Notifications reaching python3-dbusmock's notification daemon on the session bus.
#include "web/facilities/notifications.h"

#include <thread>

#include <gtest/gtest.h>

#include "integration/facilities/support.h"
#include "support/desktop_test.h"

namespace {

using namespace std::chrono_literals;
using facility_test::BusPeer;
using facility_test::pump_for;
using facility_test::pump_until;

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";

struct Shown {
  std::string app_name, icon, summary, body;
};

// A bus of this process's own: parallel tests run notification daemons too.
class NotificationsTest
    : public testsupport::PrivateDesktopTest<testsupport::Desktop{.bus = true}> {
 protected:
  // The daemon joins this suite's bus; it owns its name when this returns.
  void start_daemon() {
    daemon_ = std::make_unique<testsupport::PrivateDesktop>(
        testsupport::DesktopParts{.notifications = true});
    ASSERT_TRUE(*daemon_) << "the notification daemon did not appear on the bus";
    ASSERT_TRUE(bus.has_owner(kService));
  }

  std::vector<Shown> shown() {
    auto reply = bus.call(kService, kPath, "org.freedesktop.DBus.Mock", "GetMethodCalls",
                          g_variant_new("(s)", "Notify"));
    std::vector<Shown> out;
    if (reply->value == nullptr) {
      ADD_FAILURE() << "GetMethodCalls failed: " << reply->error;
      return out;
    }
    GVariant* calls = g_variant_get_child_value(reply->value, 0);
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
      guint64 stamp = 0;
      GVariant* args = nullptr;
      g_variant_get_child(calls, i, "(t@av)", &stamp, &args);
      auto text = [&](gsize n) {
        GVariant* boxed = g_variant_get_child_value(args, n);
        GVariant* inner = g_variant_get_variant(boxed);
        std::string s = g_variant_get_string(inner, nullptr);
        g_variant_unref(inner);
        g_variant_unref(boxed);
        return s;
      };
      out.push_back({text(0), text(2), text(3), text(4)});
      g_variant_unref(args);
    }
    g_variant_unref(calls);
    return out;
  }

  std::vector<Shown> wait_for(size_t count) {
    std::vector<Shown> calls;
    pump_until(
        [&] {
          calls = shown();
          return calls.size() >= count;
        },
        10s);
    return calls;
  }

  BusPeer bus;
  std::unique_ptr<testsupport::PrivateDesktop> daemon_;
};

TEST_F(NotificationsTest, ReachTheDaemonFromAnyThread) {
  ASSERT_TRUE(bus);
  start_daemon();
  wv::Notifier notifier("Example App", "example-icon");
  notifier.notify("عنوان", "نص الإشعار");
  std::thread worker([&] { notifier.notify("from a worker", "second"); });
  worker.join();
  auto calls = wait_for(2);
  ASSERT_EQ(calls.size(), 2u);
  // The two threads race; each notification arrives whole.
  if (calls[0].summary == "from a worker") std::swap(calls[0], calls[1]);
  EXPECT_EQ(calls[0].app_name, "Example App");
  EXPECT_EQ(calls[0].icon, "example-icon");
  EXPECT_EQ(calls[0].summary, "عنوان");
  EXPECT_EQ(calls[0].body, "نص الإشعار");
  EXPECT_EQ(calls[1].summary, "from a worker");
  EXPECT_EQ(calls[1].body, "second");
}

TEST_F(NotificationsTest, BrokenTextIsRepairedNotDropped) {
  ASSERT_TRUE(bus);
  start_daemon();
  wv::Notifier notifier("Example App");
  notifier.notify("bad \xff title", std::string("nul\0inside", 10));
  auto calls = wait_for(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "bad \xEF\xBF\xBD title");
  EXPECT_EQ(calls[0].body.substr(0, 3), "nul");
}

TEST_F(NotificationsTest, WithoutServiceNothingHappensAndLaterOnesStillWork) {
  ASSERT_TRUE(bus);
  ASSERT_FALSE(bus.has_owner(kService));
  wv::Notifier notifier("Example App");
  notifier.notify("lost", "no one listens");
  pump_for(500ms);
  start_daemon();
  notifier.notify("found", "someone listens");
  auto calls = wait_for(1);
  pump_for(300ms);
  calls = shown();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].summary, "found");
}

}  // namespace
