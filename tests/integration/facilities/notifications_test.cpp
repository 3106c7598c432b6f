// Notifications reaching python3-dbusmock's notification daemon on the session bus.
#include "facilities/notifications.h"

#include <thread>

#include <gtest/gtest.h>

#include "integration/facilities/support.h"
#include "support/desktop_test.h"

namespace {

using namespace std::chrono_literals;
using facility_test::BusPeer;
using facility_test::NotificationDaemon;
using facility_test::pump_for;

// A bus of this process's own: parallel tests run notification daemons too.
class NotificationsTest
    : public testsupport::PrivateDesktopTest<testsupport::Desktop{.bus = true}> {
 protected:
  void start_daemon() { daemon_ = std::make_unique<NotificationDaemon>(bus); }
  std::vector<NotificationDaemon::Shown> shown() { return daemon_->shown(); }
  std::vector<NotificationDaemon::Shown> wait_for(size_t count) { return daemon_->wait_for(count); }

  BusPeer bus;
  std::unique_ptr<NotificationDaemon> daemon_;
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
  ASSERT_FALSE(bus.has_owner(NotificationDaemon::kService));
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
