#include "gateway_sim/gateway_sim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "gateway_sim/scenario.h"
#include "rpc_test_support.h"

namespace rfid_agent::gateway_sim {
namespace {

using namespace std::chrono_literals;
using rpc::testing::LineSink;
using rpc::testing::RecordingAgent;
using rpc::testing::RunnerThread;

TEST(ScenarioTest, ParsesEveryStepKind) {
  const common::Result<Scenario> scenario = ParseScenario(R"({"steps": [
    {"thing": 7},
    {"thing": {"id": 8, "type": ["reader"], "attributes": {"site": "dock"}}},
    {"config": {"id": 7, "value": {"address": "127.0.0.1", "power": {"tx": 30, "rx": 20},
                                    "region": "EU"}}},
    {"config": {"id": 7}},
    {"property": {"id": 7, "name": "p", "type": 9, "value": "v"}},
    {"delete": {"id": 7, "name": ""}},
    {"write": {"id": 7, "name": "p", "value": 1}},
    {"writes": [{"id": 7, "name": "a", "value": 1}, {"id": 7, "name": "b"}]},
    {"action": {"id": 7, "name": "single_scan", "input": {"active_time": 2000}}},
    {"action": {"id": 7, "name": "stop_scan", "action_id": "a9"}},
    {"state": "INITIALIZE"},
    {"state": {"status": "ERROR", "msg": "down"}},
    {"command": {"communicationStatus": {"status": "READY"}}},
    {"pause": 1500},
    {"wait_acks": 5000},
    {"wait": {"event": "action_response", "count": 2, "timeout": 3000}},
    {"end": "UNAVAILABLE"},
    {"end": {"code": "NOT_FOUND", "message": "gone"}},
    {"exit": true}
  ]})");
  ASSERT_TRUE(scenario.ok()) << scenario.error().Message();
  const std::vector<Step>& steps = scenario->steps;
  ASSERT_EQ(steps.size(), 19u);
  EXPECT_EQ(steps[0].command.thing().id().thingid(), 7u);
  EXPECT_EQ(steps[1].command.thing().type(0), "reader");
  EXPECT_EQ(steps[1].command.thing().attributes().fields().at("site").string_value(), "dock");
  const auto& config = steps[2].command.config().value().fields();
  EXPECT_EQ(config.at("power").struct_value().fields().at("tx").number_value(), 30);
  EXPECT_TRUE(steps[3].command.has_config());
  EXPECT_FALSE(steps[3].command.config().has_value());
  EXPECT_EQ(steps[4].command.property().type(), 9);
  EXPECT_TRUE(steps[5].command.has_delete_());
  EXPECT_EQ(steps[6].command.write().value().number_value(), 1);
  EXPECT_EQ(steps[7].command.writes().writes_size(), 2);
  const gateway::Action& action = steps[8].command.action();
  EXPECT_EQ(action.id().name(), "single_scan");
  EXPECT_FALSE(action.request().action_id().empty());
  EXPECT_GT(action.request().timestamp(), 0);
  EXPECT_EQ(action.request().input().struct_value().fields().at("active_time").number_value(),
            2000);
  EXPECT_EQ(steps[9].command.action().request().action_id(), "a9");
  EXPECT_EQ(steps[10].command.communicationstatus().status(), gateway::ComState::INITIALIZE);
  EXPECT_EQ(steps[11].command.communicationstatus().msg(), "down");
  EXPECT_EQ(steps[12].command.communicationstatus().status(), gateway::ComState::READY);
  EXPECT_EQ(steps[13].kind, Step::Kind::Pause);
  EXPECT_EQ(steps[13].duration, 1500ms);
  EXPECT_EQ(steps[14].kind, Step::Kind::WaitAcks);
  EXPECT_EQ(steps[15].event, EventKind::ActionResponse);
  EXPECT_EQ(steps[15].count, 2u);
  EXPECT_EQ(steps[16].status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(steps[17].status.error_message(), "gone");
  EXPECT_EQ(steps[18].kind, Step::Kind::Exit);
}

TEST(ScenarioTest, TheReaderDemoScenarioParses) {
  std::ifstream in(DEMO_SCENARIO);
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const common::Result<Scenario> scenario = ParseScenario(text.str());
  ASSERT_TRUE(scenario.ok()) << scenario.error().Message();
  EXPECT_EQ(scenario->steps.back().kind, Step::Kind::Pause);
}

TEST(ScenarioTest, RejectsBadScenariosWithAReason) {
  for (const char* text :
       {"", "{", R"({"steps": 3})", R"([{"dance": 1}])", R"([{"thing": 7, "pause": 1}])",
        R"([{"thing": -1}])", R"([{"thing": "x"}])", R"([{"state": "SLEEPY"}])",
        R"([{"wait": {"event": "nothing"}}])", R"([{"end": "MAYBE"}])", R"([{"pause": "long"}])",
        R"([{"config": {"value": {}}}])", R"([{"command": {"thing": 5}}])",
        R"([{"write": {"id": 7, "name": 3}}])"}) {
    const common::Result<Scenario> scenario = ParseScenario(text);
    EXPECT_FALSE(scenario.ok()) << text;
    if (!scenario.ok()) {
      EXPECT_EQ(scenario.error().Message().rfind("scenario: ", 0), 0u);
    }
  }
}

TEST(MessageJsonTest, DecodesTheEncodedMessagesInBytesFields) {
  api::ValueUpdated value;
  value.set_timestamp(1000);
  value.mutable_value()->set_string_value("x");
  gateway::Update update;
  gateway::Delta* delta = update.add_deltas();
  delta->mutable_id()->set_thingid(7);
  delta->mutable_id()->set_name("mode");
  delta->set_type(gateway::Delta::READ);
  delta->set_value(value.SerializeAsString());
  gateway::Delta* garbage = update.add_deltas();
  garbage->set_value("\xff\xff\xff");

  const nlohmann::json json = nlohmann::json::parse(MessageJson(update));
  EXPECT_EQ(json["deltas"][0]["id"]["thingId"], "7");
  EXPECT_EQ(json["deltas"][0]["type"], "READ");
  EXPECT_EQ(json["deltas"][0]["value"]["timestamp"], "1000");
  EXPECT_EQ(json["deltas"][0]["value"]["value"], "x");
  EXPECT_EQ(json["deltas"][1]["value"]["undecodable"], true);

  api::ActionExecuted executed;
  executed.set_action_id("a1");
  executed.set_status(api::SUCCESS);
  gateway::ActionResponse response;
  response.set_actionexecuted(executed.SerializeAsString());
  const nlohmann::json responseJson = nlohmann::json::parse(MessageJson(response));
  EXPECT_EQ(responseJson["actionExecuted"]["actionId"], "a1");
  EXPECT_EQ(responseJson["actionExecuted"]["status"], "SUCCESS");
}

TEST(GatewaySimTest, ScenarioNeedsAStream) {
  GatewaySim gateway;
  ASSERT_TRUE(gateway.Start("127.0.0.1:0").ok());
  const auto scenario = ParseScenario(R"([{"thing": 7}])");
  const common::Result<bool> outcome =
      RunScenario(gateway, scenario.value(), common::Context::Background());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().Message(), "scenario: no command stream is open");
}

TEST(GatewaySimTest, DrivesAnAgentAndPrintsEveryEventAsOneJsonLine) {
  std::mutex linesMutex;
  std::vector<std::string> lines;
  Options options;
  options.expectedId = "agent-1";
  options.expectedToken = "secret-token";
  options.output = [&](const std::string& line) {
    const std::lock_guard lock(linesMutex);
    lines.push_back(line);
  };
  GatewaySim gateway(options);
  const common::Result<int> port = gateway.Start("127.0.0.1:0");
  ASSERT_TRUE(port.ok());

  const auto agent = std::make_shared<RecordingAgent>();
  agent->onAction = [&agent](const gateway::Action& action) -> common::Error {
    agent->service()->ResponseToAction(gateway::ActionResponse())->Wait(5s);
    agent->service()->UpdateThingState(action.id().thingid(), "online", {})->Wait(5s);
    return {};
  };
  const auto sink = std::make_shared<LineSink>();
  RunnerThread runner(rpc::testing::TestConfig(port.value()), rpc::testing::TestOptions(sink),
                      agent);
  ASSERT_TRUE(gateway.WaitForStreams(1, 5s));

  const auto scenario = ParseScenario(R"([
    {"thing": 7},
    {"config": {"id": 7, "value": {"address": "127.0.0.1"}}},
    {"state": "INITIALIZE"},
    {"action": {"id": 7, "name": "connect", "action_id": "c1"}},
    {"state": "READY"},
    {"wait_acks": 5000},
    {"wait": {"event": "trigger", "timeout": 5000}},
    {"end": "UNAVAILABLE"},
    {"exit": true},
    {"thing": 99}
  ])");
  ASSERT_TRUE(scenario.ok()) << scenario.error().Message();
  const common::Result<bool> outcome =
      RunScenario(gateway, scenario.value(), common::Context::Background());
  ASSERT_TRUE(outcome.ok()) << outcome.error().Message();
  EXPECT_TRUE(outcome.value());
  // The agent comes back after UNAVAILABLE.
  ASSERT_TRUE(gateway.WaitForStreams(2, 5s)) << ::testing::PrintToString(sink->Lines());
  runner.Stop();
  ASSERT_TRUE(runner.Wait());

  EXPECT_EQ(agent->CountCalls("Thing:99"), 0u);
  EXPECT_EQ(gateway.Count(EventKind::ActionResponse), 1u);
  const std::lock_guard lock(linesMutex);
  ASSERT_FALSE(lines.empty());
  std::map<std::string, int> kinds;
  for (const std::string& line : lines) {
    const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << line;
    kinds[json["event"].get<std::string>()]++;
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
  }
  EXPECT_EQ(nlohmann::json::parse(lines.front())["event"], "listening");
  EXPECT_EQ(kinds["sent"], 5);
  EXPECT_GE(kinds["ack"], 6);
  EXPECT_EQ(kinds["action_response"], 1);
  EXPECT_EQ(kinds["trigger"], 1);
  EXPECT_GE(kinds["stream"], 2);
  EXPECT_GE(kinds["stream_end"], 1);
}

}  // namespace
}  // namespace rfid_agent::gateway_sim
