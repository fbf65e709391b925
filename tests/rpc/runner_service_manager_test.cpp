// The runner's reports to the service manager, through a stand-in notification socket.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rfid_agent::rpc::testing
