/*
 * Exercises ProgressMonitor through Heartbeat objects, which register on construction, drop out on
 * destruction and report work through Busy, Idle or the two scope types. FindStuck is given both
 * the bound and the instant to judge against, so a test passes a time in the future instead of
 * sleeping. The last test adds threads that register, check in and leave while the main thread
 * keeps checking.
 */
#include "common/progress_monitor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace rfid_agent::common {
namespace {

using namespace std::chrono_literals;
using Clock = ProgressMonitor::Clock;

// Checks look at an explicit "now", so no test waits for the bound to pass.
constexpr Clock::duration kBound = 60s;

TEST(ProgressMonitorTest, OnlyAUnitOfWorkPastTheBoundIsStuck) {
  struct Case {
    const char* what;
    bool busy;
    Clock::duration elapsed;
    bool stuck;
  };
  const Case cases[] = {
      {"idle for a moment", false, 0s, false},
      {"idle far longer than the bound", false, 24h, false},
      {"busy within the bound", true, 59s, false},
      {"busy exactly the bound", true, 60s, false},
      {"busy past the bound", true, 61s, true},
      {"busy for hours", true, 5h, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ProgressMonitor monitor;
    Heartbeat heartbeat("command stream", monitor);
    // Read before Busy(), so the work starts at or after this instant. At start + 60s it has
    // lasted at most 60s and is not over the bound, while the 61s row leaves a second of slack for
    // the gap between the two calls.
    const Clock::time_point start = Clock::now();
    if (c.busy) heartbeat.Busy();
    const std::optional<ProgressMonitor::Stuck> stuck =
        monitor.FindStuck(kBound, start + c.elapsed);
    ASSERT_EQ(stuck.has_value(), c.stuck);
    if (stuck) {
      EXPECT_EQ(stuck->name, "command stream");
      EXPECT_GT(stuck->busyFor, kBound);
    }
  }
}

TEST(ProgressMonitorTest, IdleAfterWorkIsHealthyAgain) {
  ProgressMonitor monitor;
  Heartbeat heartbeat("outbox", monitor);
  heartbeat.Busy();
  EXPECT_TRUE(monitor.FindStuck(kBound, Clock::now() + 2 * kBound));
  heartbeat.Idle();
  EXPECT_FALSE(monitor.FindStuck(kBound, Clock::now() + 2 * kBound));
}

TEST(ProgressMonitorTest, ScopesMarkBusyThenIdle) {
  ProgressMonitor monitor;
  Heartbeat heartbeat("command stream", monitor);
  const auto later = [] { return Clock::now() + 2 * kBound; };
  {
    const BusyScope busy(heartbeat);
    EXPECT_TRUE(monitor.FindStuck(kBound, later()));
    {
      // Waiting on threads that are watched themselves.
      const IdleScope waiting(heartbeat);
      EXPECT_FALSE(monitor.FindStuck(kBound, later()));
    }
    // Leaving the IdleScope must make the heartbeat busy again, since the outer scope is still
    // open.
    EXPECT_TRUE(monitor.FindStuck(kBound, later()));
  }
  EXPECT_FALSE(monitor.FindStuck(kBound, later()));
}

TEST(ProgressMonitorTest, AReleasedRegistrationDoesNotCount) {
  ProgressMonitor monitor;
  Heartbeat runner("connection runner", monitor);
  {
    Heartbeat replay("action replay", monitor);
    EXPECT_EQ(monitor.Registered(), 2u);
    replay.Busy();  // ends busy: its thread is gone
  }
  EXPECT_EQ(monitor.Registered(), 1u);
  // replay was never set idle, so an entry surviving its destructor would be reported as stuck
  // here. runner has done no work and cannot be.
  EXPECT_FALSE(monitor.FindStuck(kBound, Clock::now() + 2 * kBound));
}

TEST(ProgressMonitorTest, NamesTheRegistrationBusyLongest) {
  ProgressMonitor monitor;
  Heartbeat first("outbox", monitor);
  Heartbeat second("timer service", monitor);
  Heartbeat third("command stream", monitor);
  first.Busy();
  // Taken between the two Busy() calls: at start + 120s both first and second are over the 60s
  // bound, and the earlier start decides. third has gone idle and is no candidate.
  const Clock::time_point start = Clock::now();
  second.Busy();
  third.Busy();
  third.Idle();
  const std::optional<ProgressMonitor::Stuck> stuck = monitor.FindStuck(kBound, start + 2 * kBound);
  ASSERT_TRUE(stuck);
  EXPECT_EQ(stuck->name, "outbox");
}

TEST(ProgressMonitorTest, ConcurrentCheckInsRegistrationsAndChecks) {
  ProgressMonitor monitor;
  Heartbeat wedged("wedged", monitor);
  wedged.Busy();
  std::atomic<bool> stop{false};
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; ++i) {
      workers.emplace_back([&monitor, &stop, i] {
        Heartbeat heartbeat("worker " + std::to_string(i), monitor);
        for (int unit = 0; !stop.load(); ++unit) {
          const BusyScope busy(heartbeat);
          // Threads that come and go while others check in.
          if (unit % 64 == 0) Heartbeat shortLived("short-lived", monitor);
        }
      });
    }
    std::size_t checks = 0;
    for (; checks < 2000; ++checks) {
      // The wedged registration has been busy longest, whatever the workers are doing.
      const std::optional<ProgressMonitor::Stuck> stuck =
          monitor.FindStuck(kBound, Clock::now() + kBound + 1s);
      ASSERT_TRUE(stuck);
      ASSERT_EQ(stuck->name, "wedged");
    }
    stop = true;
  }
  // The jthreads were joined at the end of the block, so the heartbeats of the workers are
  // destroyed by now.
  EXPECT_EQ(monitor.Registered(), 1u);
  wedged.Idle();
  // With a bound of zero, even the briefest work would count, so this shows that nothing is busy.
  EXPECT_FALSE(monitor.FindStuck(0s, Clock::now() + 24h));
}

}  // namespace
}  // namespace rfid_agent::common
