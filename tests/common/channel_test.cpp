/*
 * Exercises a bounded queue between threads, first from one thread and then with senders and
 * receivers that have to wait. Blocking calls take a context, so a wait can end through an item,
 * free room, Close, a cancel or a deadline. Helper threads sleep briefly so that the main thread
 * is normally waiting by then.
 */
#include "common/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <vector>

namespace rfid_agent::common {
namespace {

using namespace std::chrono_literals;

// The two refusals differ in cause: 3 finds the queue full, while 4 comes after Close.
TEST(ChannelTest, TrySendRespectsCapacityOrderAndClose) {
  Channel<int> channel(2);
  EXPECT_TRUE(channel.TrySend(1));
  EXPECT_TRUE(channel.TrySend(2));
  EXPECT_FALSE(channel.TrySend(3));
  EXPECT_EQ(channel.Size(), 2u);
  channel.Close();
  EXPECT_FALSE(channel.TrySend(4));
  // Queued items are still delivered after Close, in order, then nothing.
  EXPECT_EQ(channel.Receive(Context::Background()), 1);
  EXPECT_EQ(channel.TryReceive(), 2);
  EXPECT_EQ(channel.Receive(Context::Background()), std::nullopt);
  EXPECT_TRUE(channel.Send(Context::Background(), 5).Is(ErrChannelClosed));
}

TEST(ChannelTest, ReceiveEndsOnCancelCloseOrDeadline) {
  {
    Channel<int> channel(1);
    auto [context, cancel] = WithCancel(Context::Background());
    // A jthread joins when its block ends, so it cannot outlive the channel declared before it.
    std::jthread canceller([cancel = cancel] {
      std::this_thread::sleep_for(10ms);
      cancel();
    });
    EXPECT_EQ(channel.Receive(context), std::nullopt);
  }
  {
    Channel<int> channel(1);
    std::jthread closer([&channel] {
      std::this_thread::sleep_for(10ms);
      channel.Close();
    });
    EXPECT_EQ(channel.Receive(Context::Background()), std::nullopt);
  }
  {
    Channel<int> channel(1);
    auto [context, cancel] = WithTimeout(Context::Background(), 20ms);
    EXPECT_EQ(channel.Receive(context), std::nullopt);
    EXPECT_TRUE(context->Err().Is(ErrDeadlineExceeded));
  }
}

TEST(ChannelTest, SendWaitsForRoomOrEndsWithTheContextError) {
  Channel<int> channel(1);
  ASSERT_TRUE(channel.TrySend(1));
  auto [context, cancel] = WithTimeout(Context::Background(), 20ms);
  // The queue still holds 1, so this send can only time out, and 2 must not be stored.
  EXPECT_TRUE(channel.Send(context, 2).Is(ErrDeadlineExceeded));

  std::jthread receiver([&channel] {
    std::this_thread::sleep_for(10ms);
    (void)channel.Receive(Context::Background());
  });
  // Succeeds once the receiver has taken 1. The 3 found afterwards shows that the timed-out 2 left
  // no trace.
  EXPECT_FALSE(channel.Send(Context::Background(), 3));
  receiver.join();
  EXPECT_EQ(channel.TryReceive(), 3);
}

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  Channel<int> channel(8);
  constexpr int kPerProducer = 500;
  // Each consumer has its own sum, so no lock is needed.
  std::vector<long> sums(2, 0);
  {
    std::vector<std::jthread> consumers;
    for (long& sum : sums) {
      consumers.emplace_back([&channel, &sum] {
        while (const auto item = channel.Receive(Context::Background()))
          sum += *item;
      });
    }
    {
      // The inner block joins the producers before Close, so no send meets a closed channel. Close
      // then lets the consumers drain the queue and end, and they are joined before the sums are
      // read.
      std::vector<std::jthread> producers;
      for (int p = 0; p < 3; ++p) {
        producers.emplace_back([&channel] {
          for (int i = 1; i <= kPerProducer; ++i)
            ASSERT_FALSE(channel.Send(Context::Background(), i));
        });
      }
    }
    channel.Close();
  }
  // Three producers each send 1 to 500, so the total is 3 * 500 * 501 / 2 = 375750.
  EXPECT_EQ(std::accumulate(sums.begin(), sums.end(), 0L),
            3L * kPerProducer * (kPerProducer + 1) / 2);
}

}  // namespace
}  // namespace rfid_agent::common
