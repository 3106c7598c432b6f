// Notifications reaching python3-dbusmock's notification daemon on the session bus.
#include "facilities/notifications.h"

#include <atomic>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "integration/facilities/support.h"
#include "support/desktop_test.h"

namespace {

using namespace std::chrono_literals;
using facility_test::BusPeer;
using facility_test::NotificationDaemon;

// Counts the Notify calls on the bus, as a bus monitor (org.freedesktop.DBus.Monitoring) that
// receives a copy of each as the bus routes it.
class NotifyMonitor {
 public:
  NotifyMonitor() {
    g_autofree char* address =
        g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return;
    connection_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (connection_ == nullptr) return;
    g_dbus_connection_add_filter(connection_, on_message, &calls_, nullptr);
    const char* rules[] = {
        "type='method_call',interface='org.freedesktop.Notifications',member='Notify'", nullptr};
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Monitoring", "BecomeMonitor", g_variant_new("(^asu)", rules, 0u),
        nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    ok_ = reply != nullptr;
  }
  ~NotifyMonitor() {
    if (connection_ != nullptr) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }
  explicit operator bool() const { return ok_; }
  int notify_calls() const { return calls_.load(); }

 private:
  // On GDBus's own thread. The method calls a monitor gets are copies to look at: each is
  // dropped here, as GDBus would otherwise answer it, and a monitor that sends anything is
  // disconnected. Replies (BecomeMonitor's own) go on.
  static GDBusMessage* on_message(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                                  gpointer calls) {
    if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
      return message;
    if (g_strcmp0(g_dbus_message_get_member(message), "Notify") == 0)
      ++*static_cast<std::atomic<int>*>(calls);
    g_object_unref(message);
    return nullptr;
  }

  GDBusConnection* connection_ = nullptr;
  std::atomic<int> calls_{0};
  bool ok_ = false;
};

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
  NotifyMonitor monitor;
  ASSERT_TRUE(monitor);
  wv::Notifier notifier("Example App");
  notifier.notify("lost", "no one listens");
  // Seen by a monitor of the bus, the call has been routed, and so refused: nobody owned the
  // name then. Only a notifier that kept it to send again could show it later.
  ASSERT_TRUE(facility_test::pump_until([&] { return monitor.notify_calls() == 1; }));
  start_daemon();
  notifier.notify("found", "someone listens");
  // A second one fences the check: the two may come in either order (each call finds the bus
  // on its own), but whatever was sent before them has been shown once both have.
  notifier.notify("fence", "");
  auto calls = wait_for(2);
  std::multiset<std::string> summaries;
  for (const auto& call : calls) summaries.insert(call.summary);
  EXPECT_EQ(summaries, (std::multiset<std::string>{"fence", "found"}));
  // Nor was the lost one sent again in the meantime.
  ASSERT_TRUE(facility_test::pump_until([&] { return monitor.notify_calls() >= 3; }));
  EXPECT_EQ(monitor.notify_calls(), 3);
}

}  // namespace
