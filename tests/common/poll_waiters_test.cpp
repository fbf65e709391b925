#include "common/poll_waiters.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "common/process_probe.h"

namespace rfid_agent::common {
namespace {

using namespace std::chrono_literals;
using rfid_agent::testing::OpenDescriptors;

// Whether fd has input, without waiting.
bool Readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) != 0;
}

TEST(PollWaitersTest, WakeAllWakesEveryThreadEnteredAndNoneThatLeft) {
  PollWaiters waiters;
  constexpr int kThreads = 3;
  std::latch entered(kThreads);
  std::vector<std::future<void>> woken;
  for (int i = 0; i < kThreads; ++i) {
    woken.push_back(std::async(std::launch::async, [&] {
      const PollWaiters::Entry entry(waiters);
      entered.count_down();
      ASSERT_TRUE(entry);
      pollfd wake{entry.Fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&wake, 1, -1), 1);
      entry.Drain();
      EXPECT_FALSE(Readable(entry.Fd()));
    }));
  }
  entered.wait();
  waiters.WakeAll();
  for (auto& thread : woken)
    EXPECT_EQ(thread.wait_for(900ms), std::future_status::ready);

  // A thread that left is not signalled: its next wait starts quiet.
  int fd = -1;
  {
    const PollWaiters::Entry entry(waiters);
    fd = entry.Fd();
  }
  waiters.WakeAll();
  const PollWaiters::Entry again(waiters);
  EXPECT_EQ(again.Fd(), fd);
  EXPECT_FALSE(Readable(again.Fd()));
}

// The descriptor belongs to the thread: one however many objects it waits on, none left once the
// thread has ended, none for objects nobody waits on.
TEST(PollWaitersTest, OneDescriptorPerWaitingThread) {
  const std::size_t before = OpenDescriptors();
  std::vector<PollWaiters> objects(100);
  EXPECT_EQ(OpenDescriptors(), before);
  std::thread([&] {
    int fd = -1;
    for (PollWaiters& waiters : objects) {
      const PollWaiters::Entry entry(waiters);
      if (fd == -1) fd = entry.Fd();
      EXPECT_EQ(entry.Fd(), fd);
    }
    EXPECT_EQ(OpenDescriptors(), before + 1);
  }).join();
  EXPECT_EQ(OpenDescriptors(), before);
}

// Waiters coming and going while others wake them: the lock keeps a signal from reaching a
// thread that has gone (the sanitizer build checks this).
TEST(PollWaitersTest, WakesRaceWithWaitersComingAndGoing) {
  PollWaiters waiters;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> waking;
  for (int i = 0; i < 2; ++i) {
    waking.emplace_back([&] {
      while (!stop.load())
        waiters.WakeAll();
    });
  }
  std::vector<std::jthread> waiting;
  for (int i = 0; i < 4; ++i) {
    waiting.emplace_back([&] {
      for (int round = 0; round < 100; ++round) {
        std::jthread([&] {
          const PollWaiters::Entry entry(waiters);
          pollfd wake{entry.Fd(), POLLIN, 0};
          if (::poll(&wake, 1, 0) == 1) entry.Drain();
        }).join();
      }
    });
  }
  waiting.clear();
  stop.store(true);
}

}  // namespace
}  // namespace rfid_agent::common
