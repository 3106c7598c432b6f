// The one-slot hand-over between threads: what is dropped, and what a waiting receiver sees.
#include "base/one_slot_channel.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Channel = base::OneSlotChannel<std::string>;
using Status = Channel::Status;

TEST(OneSlotChannel, HoldsOneItemAndDropsTheNext) {
  Channel channel;
  EXPECT_TRUE(channel.try_send("first"));
  EXPECT_FALSE(channel.try_send("second"));
  std::string item;
  EXPECT_EQ(channel.receive_for(0ms, item), Status::Received);
  EXPECT_EQ(item, "first");
  EXPECT_EQ(channel.receive_for(0ms, item), Status::Empty);
  EXPECT_TRUE(channel.try_send("third"));  // the slot is free again
}

// An item sent before the sender ended is still received; only then is the end seen.
TEST(OneSlotChannel, TheItemComesBeforeTheEnd) {
  Channel channel;
  ASSERT_TRUE(channel.try_send("code"));
  channel.end();
  std::string item;
  EXPECT_EQ(channel.receive_for(0ms, item), Status::Received);
  EXPECT_EQ(item, "code");
  EXPECT_EQ(channel.receive_for(1h, item), Status::Ended);
}

// Another thread's send or end wakes a receiver waiting for an hour.
TEST(OneSlotChannel, WakesAWaitingReceiver) {
  for (bool ends : {false, true}) {
    Channel channel;
    std::thread sender([&] { ends ? channel.end() : (void)channel.try_send("code"); });
    std::string item;
    EXPECT_EQ(channel.receive_for(1h, item), ends ? Status::Ended : Status::Received);
    sender.join();
  }
}

TEST(OneSlotReceiver, DroppingItDropsTheWaitingItemAndEveryLaterOne) {
  std::shared_ptr<Channel> channel;
  {
    base::OneSlotReceiver<std::string> receiver;
    channel = receiver.channel();
    ASSERT_TRUE(channel->try_send("waiting"));
  }
  EXPECT_FALSE(channel->try_send("later"));
  std::string item;
  EXPECT_EQ(channel->receive_for(0ms, item), Status::Empty);
}

}  // namespace
