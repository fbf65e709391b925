#include "rpc/service_notifier.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "common/progress_monitor.h"
#include "notify_socket.h"

namespace rfid_agent::rpc::testing {
namespace {

using namespace std::chrono_literals;

TEST(ServiceNotifierTest, ReadyStatusAndStoppingReachTheServiceManager) {
  NotifySocket manager;
  ASSERT_TRUE(manager.ok());
  {
    ServiceNotifier notifier;
    EXPECT_TRUE(notifier.Enabled());
    EXPECT_EQ(notifier.WatchdogInterval(), std::nullopt);
    notifier.Ready("connecting to gateway");
    notifier.Status("connecting to gateway");  // unchanged: not sent again
    notifier.Status("gateway connected");
    notifier.Status("two\nlines");
    notifier.Stopping();
    notifier.Status("connecting to gateway");  // too late: the service is stopping
    notifier.Stopping();
  }
  const std::vector<std::string> expected = {"READY=1\nSTATUS=connecting to gateway",
                                             "STATUS=gateway connected", "STATUS=two lines",
                                             "STOPPING=1\nSTATUS=stopping"};
  EXPECT_EQ(manager.Drain(), expected);
}

TEST(ServiceNotifierTest, WatchdogIsFedUntilTheNotifierEnds) {
  NotifySocket manager(100ms);
  ASSERT_TRUE(manager.ok());
  {
    ServiceNotifier notifier;
    EXPECT_EQ(notifier.WatchdogInterval(), std::optional<std::chrono::microseconds>(100ms));
    notifier.Ready("connecting to gateway");
    EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 500ms));
    EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 500ms));
  }
  // The feeding thread has been joined: whatever it sent is queued, and it sends no more.
  manager.Drain();
  EXPECT_EQ(manager.Receive(0ms), std::nullopt);
}

// The watchdog wants a ping every 100 ms (one each 50 ms); a unit of work may last 200 ms.
constexpr auto kWatchdog = 100ms;
constexpr auto kStuckAfter = 200ms;
// Quiet for four feeding periods: the watchdog goes unfed.
constexpr auto kQuiet = 200ms;

TEST(ServiceNotifierTest, WaitingForWorkKeepsTheWatchdogFed) {
  NotifySocket manager(kWatchdog);
  ASSERT_TRUE(manager.ok());
  common::ProgressMonitor monitor;
  common::Heartbeat stream("command stream", monitor);
  common::Heartbeat outbox("outbox", monitor);
  outbox.Busy();
  outbox.Idle();
  ServiceNotifier notifier(kStuckAfter, monitor);
  // Pings go on for far longer than the bound while both wait for work.
  EXPECT_TRUE(manager.WaitForCount("WATCHDOG=1", 10, 5s));
}

TEST(ServiceNotifierTest, AThreadStuckPastTheBoundStopsTheWatchdogUntilItGetsOn) {
  NotifySocket manager(kWatchdog);
  ASSERT_TRUE(manager.ok());
  common::ProgressMonitor monitor;
  common::Heartbeat stream("command stream", monitor);
  ServiceNotifier notifier(kStuckAfter, monitor);
  ASSERT_TRUE(manager.WaitFor("WATCHDOG=1", 1s));

  stream.Busy();
  EXPECT_TRUE(manager.WaitForQuiet(kQuiet, 5s));
  stream.Idle();
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 1s));

  // A registration that ends busy (its thread is gone) does not hold the watchdog back.
  {
    common::Heartbeat replay("action replay", monitor);
    replay.Busy();
    EXPECT_TRUE(manager.WaitForQuiet(kQuiet, 5s));
  }
  EXPECT_TRUE(manager.WaitFor("WATCHDOG=1", 1s));
}

TEST(ServiceNotifierTest, AnotherProcessesWatchdogIsNotFed) {
  NotifySocket manager(100ms);
  ASSERT_TRUE(manager.ok());
  const ScopedEnv otherPid("WATCHDOG_PID", std::to_string(::getpid() + 1));
  ServiceNotifier notifier;
  EXPECT_TRUE(notifier.Enabled());
  EXPECT_EQ(notifier.WatchdogInterval(), std::nullopt);
}

TEST(ServiceNotifierTest, WithoutANotifySocketEverythingIsANoOp) {
  const ScopedEnv noSocket("NOTIFY_SOCKET", std::nullopt);
  const ScopedEnv watchdog("WATCHDOG_USEC", "100000");
  ServiceNotifier notifier;
  EXPECT_FALSE(notifier.Enabled());
  EXPECT_EQ(notifier.WatchdogInterval(), std::nullopt);
  notifier.Ready("connecting to gateway");
  notifier.Status("gateway connected");
  notifier.Stopping();
}

}  // namespace
}  // namespace rfid_agent::rpc::testing
