// The simulators' event loop: tasks from many threads, waiting for a task, timers that keep
// setting themselves, cancellation within a turn, and a stopped loop.
#include "reader_sim/sim_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace rfid_agent::reader_sim {
namespace {

using namespace std::chrono_literals;
using Clock = SimLoop::Clock;

TEST(SimLoopTest, TasksFromManyThreadsRunInTheOrderEachPostedThem) {
  SimLoop loop;
  constexpr int kThreads = 4;
  constexpr int kTasks = 500;
  // Loop thread only.
  std::vector<std::vector<int>> seen(kThreads);
  {
    std::vector<std::jthread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&loop, &seen, t] {
        for (int i = 0; i < kTasks; ++i)
          loop.Post([&seen, t, i] { seen[static_cast<std::size_t>(t)].push_back(i); });
      });
    }
  }
  // Posted last, so it runs after every task above.
  std::vector<std::vector<int>> copy;
  loop.RunAndWait([&] { copy = seen; });
  for (const std::vector<int>& order : copy) {
    ASSERT_EQ(order.size(), static_cast<std::size_t>(kTasks));
    for (int i = 0; i < kTasks; ++i)
      EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
  }
}

TEST(SimLoopTest, ATimerThatKeepsSettingItselfForThePastStarvesNothing) {
  SimLoop loop;
  std::atomic<int> fired{0};
  std::function<void()> again;
  again = [&] {
    ++fired;
    (void)loop.At(Clock::now() - 1ms, again);
  };
  loop.RunAndWait([&] { (void)loop.At(Clock::now(), again); });
  // A posted task still gets its turn, and so does the stop.
  loop.RunAndWait([] {});
  EXPECT_GT(fired.load(), 0);
  loop.Stop();
}

TEST(SimLoopTest, ATimerCancelledEarlierInTheSameTurnDoesNotRun) {
  SimLoop loop;
  std::atomic<bool> second_ran{false};
  std::atomic<bool> done{false};
  std::uint64_t second = 0;  // loop thread only
  loop.RunAndWait([&] {
    const Clock::time_point when = Clock::now() + 20ms;
    (void)loop.At(when, [&] { loop.Cancel(second); });
    second = loop.At(when, [&] { second_ran = true; });
    (void)loop.At(when + 1ms, [&] { done = true; });
  });
  const Clock::time_point limit = Clock::now() + 2s;
  while (!done.load() && Clock::now() < limit)
    loop.RunAndWait([] {});
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(second_ran.load());
}

TEST(SimLoopTest, AStoppedLoopDropsPostsAndRunsWaitedTasksOnTheCaller) {
  SimLoop loop;
  loop.Stop();
  bool posted_ran = false;
  loop.Post([&] { posted_ran = true; });
  std::thread::id ran_on;
  loop.RunAndWait([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_FALSE(posted_ran);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace rfid_agent::reader_sim
