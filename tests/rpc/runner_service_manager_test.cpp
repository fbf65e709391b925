// The runner's reports to the service manager, through a stand-in notification socket.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "gateway_sim/gateway_sim.h"
#include "notify_socket.h"
#include "rpc_test_support.h"

namespace rfid_agent::rpc::testing {
namespace {

using gateway_sim::GatewaySim;

const std::string kReady = "READY=1\nSTATUS=connecting to gateway";
const std::string kStopping = "STOPPING=1\nSTATUS=stopping";

class RunnerServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(manager_.ok()); }

  // First: the environment is in place before any thread of the test starts.
  NotifySocket manager_;
  GatewaySim gateway_;
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
};

TEST_F(RunnerServiceManagerTest, ReadyWithoutWaitingForTheGateway) {
  RunnerThread runner(TestConfig(ClosedPort()), TestOptions(sink_), agent_);
  ASSERT_TRUE(manager_.WaitFor(kReady, 500ms));
  ASSERT_TRUE(sink_->WaitFor("Gateway connection failed", 2));
  runner.Stop();
  ASSERT_TRUE(runner.Wait());
  // Every dial says the same: one status for all of them.
  EXPECT_EQ(manager_.Drain(), std::vector<std::string>{kStopping});
}

TEST_F(RunnerServiceManagerTest, StatusFollowsTheGatewayLink) {
  const common::Result<int> port = gateway_.Start("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Message();
  RunnerOptions options = TestOptions(sink_);
  options.initialInterval = 100ms;
  options.maxInterval = 100ms;
  RunnerThread runner(TestConfig(port.value()), options, agent_);
  ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  gateway_.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance"));
  ASSERT_TRUE(gateway_.WaitForStreams(2, 5s));
  runner.Stop();
  ASSERT_TRUE(runner.Wait());

  const std::vector<std::string> expected = {kReady,
                                             "STATUS=gateway connected",
                                             "STATUS=gateway link lost, reconnecting in 100ms",
                                             "STATUS=connecting to gateway",
                                             "STATUS=gateway connected",
                                             kStopping};
  EXPECT_EQ(manager_.Drain(), expected);
}

TEST_F(RunnerServiceManagerTest, RefusalEndsWithStopping) {
  const common::Result<int> port = gateway_.Start("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Message();
  RunnerThread runner(TestConfig(port.value()), TestOptions(sink_), agent_);
  ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  gateway_.EndStream(grpc::Status(grpc::StatusCode::NOT_FOUND, "agent unknown"));
  ASSERT_TRUE(runner.Wait());
  const std::vector<std::string> expected = {kReady, "STATUS=gateway connected", kStopping};
  EXPECT_EQ(manager_.Drain(), expected);
}

// A gate a handler waits at until the test opens it.
class Gate {
 public:
  void Open() {
    std::call_once(once_, [this] { promise_.set_value(); });
  }
  std::shared_future<void> Opened() const { return opened_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_ = promise_.get_future().share();
  std::once_flag once_;
};

// Stops the runner while reading the notification socket: once its few places are full, the
// notifier's next message waits, and the stop with it (Stop itself sends STOPPING=1).
bool StopReading(RunnerThread& runner, NotifySocket& manager) {
  manager.Drain();
  runner.Stop();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!runner.Wait(20ms)) {
    manager.Drain();
    if (std::chrono::steady_clock::now() > deadline) return false;
  }
  return true;
}

// Ends the run however the test ends: a blocked handler or a full socket never holds it up.
struct EndRun {
  Gate& gate;
  RunnerThread& runner;
  NotifySocket& manager;
  ~EndRun() {
    gate.Open();
    (void)StopReading(runner, manager);
  }
};

class RunnerWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(manager_.ok()); }

  // The watchdog wants a ping every 100 ms, one each 50 ms; a unit of work may last 300 ms.
  NotifySocket manager_{100ms};
  GatewaySim gateway_;
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
};

TEST_F(RunnerWatchdogTest, AWedgedCommandHandlerStopsTheWatchdogUntilItReturns) {
  Gate gate;
  agent_->onThing = [opened = gate.Opened()](const gateway::Thing&) -> common::Error {
    opened.wait();
    return {};
  };
  const common::Result<int> port = gateway_.Start("127.0.0.1:0");
  ASSERT_TRUE(port.ok()) << port.error().Message();
  RunnerOptions options = TestOptions(sink_);
  options.stuckAfter = 300ms;
  RunnerThread runner(TestConfig(port.value()), options, agent_);
  const EndRun endRun{gate, runner, manager_};
  ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  // A stream waiting for the next command is no wedge, however long it waits.
  ASSERT_TRUE(manager_.WaitForCount("WATCHDOG=1", 12, 5s));

  gateway::AgentCommand command;
  command.mutable_thing()->mutable_id()->set_thingid(7);
  ASSERT_TRUE(gateway_.Send(command));
  ASSERT_TRUE(agent_->WaitForCall("Thing:7"));
  ASSERT_TRUE(sink_->WaitFor("Agent thread stuck, watchdog not fed"));
  EXPECT_TRUE(manager_.WaitForQuiet(200ms, 5s));
  const std::string stuck = sink_->Messages("Agent thread stuck, watchdog not fed").at(0);
  EXPECT_NE(FieldsOf(stuck).find("\"thread\": \"command stream\""), std::string::npos) << stuck;

  gate.Open();
  EXPECT_TRUE(manager_.WaitFor("WATCHDOG=1", 2s));
  EXPECT_TRUE(sink_->WaitFor("Agent threads progressing again, watchdog fed"));
  EXPECT_TRUE(gateway_.WaitForAcks(5s));
  EXPECT_TRUE(StopReading(runner, manager_));
}

}  // namespace
}  // namespace rfid_agent::rpc::testing
