/*
 * Tests the simulated gateway from scenario text to printed output. Some tests only parse
 * scenarios into steps or turn messages into JSON; most of the others start a gateway on a
 * loopback port and talk to it over real gRPC. Client calls the unary methods, BareStream holds a
 * command stream open by hand, and a RecordingAgent inside a RunnerThread plays the complete
 * agent. What the gateway saw is read back through its counts and kept events, and through the
 * JSON lines it hands to the output callback. Those lines sit behind a mutex, so they can be added
 * while a test reads.
 */
#include "gateway_sim/gateway_sim.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "common/mutex.h"
#include "gateway/gateway.grpc.pb.h"
#include "gateway_sim/connection_scenarios.h"
#include "gateway_sim/json_lines.h"
#include "gateway_sim/scenario.h"
#include "rpc_test_support.h"

namespace rfid_agent::gateway_sim {
namespace {

using namespace std::chrono_literals;
using rpc::testing::LineSink;
using rpc::testing::RecordingAgent;
using rpc::testing::RunnerThread;

// Collects the simulator's output lines.
struct Lines {
  // The returned callback holds a bare pointer to this object, so Lines must outlive the gateway
  // it is given to. The tests get that by declaring Lines before the GatewaySim.
  std::function<void(const std::string&)> Sink() {
    return [this](const std::string& line) {
      const common::MutexLock lock(mutex);
      lines.push_back(line);
    };
  }
  // Reduces each line to its "event" value, in printing order. A line that is not JSON, or has no
  // string under "event", throws from here and so fails the test.
  std::vector<std::string> Events() const {
    const common::MutexLock lock(mutex);
    std::vector<std::string> events;
    for (const std::string& line : lines)
      events.push_back(nlohmann::json::parse(line)["event"].get<std::string>());
    return events;
  }

  // Hands out a copy made under the lock, so a caller can walk the lines while more are being
  // added.
  std::vector<std::string> All() const {
    const common::MutexLock lock(mutex);
    return lines;
  }

  std::string Last() const {
    const common::MutexLock lock(mutex);
    return lines.empty() ? std::string() : lines.back();
  }

  mutable common::Mutex mutex;
  std::vector<std::string> lines ABSL_GUARDED_BY(mutex);
};

// A trigger of the named event with a value {"epc": epc}.
gateway::Trigger MakeTrigger(std::uint64_t thing, const std::string& name, const std::string& epc) {
  gateway::Trigger trigger;
  trigger.mutable_id()->set_thingid(thing);
  trigger.mutable_id()->set_name(name);
  api::ValueUpdated value;
  // A fixed timestamp lets a test compare the whole printed trigger with a literal.
  value.set_timestamp(1700000000000);
  (*value.mutable_value()->mutable_struct_value()->mutable_fields())["epc"].set_string_value(epc);
  // The value travels as bytes, a ValueUpdated serialized into the trigger, so the gateway has to
  // decode it before the EPC is readable in a printed line.
  trigger.set_value(value.SerializeAsString());
  return trigger;
}

// Delta i carries the number i, so two deltas hold 0 and 1. The result depends on the arguments
// alone, which lets tests work out byte totals from the size of a second, equal message.
gateway::Update MakeUpdate(std::uint64_t thing, int deltas) {
  gateway::Update update;
  for (int i = 0; i < deltas; ++i) {
    gateway::Delta* delta = update.add_deltas();
    delta->mutable_id()->set_thingid(thing);
    delta->mutable_id()->set_name("n");
    api::ValueUpdated value;
    value.mutable_value()->set_number_value(i);
    delta->set_value(value.SerializeAsString());
  }
  return update;
}

// A bare client of the gateway's unary methods, with no agent behind it.
class Client {
 public:
  // Creating the channel does not connect yet; the first call does. The credentials are insecure,
  // so this client only fits a gateway started without TLS.
  explicit Client(int port)
      : stub_(gateway::Gateway::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                            grpc::InsecureChannelCredentials()))) {}

  bool Update(const gateway::Update& update) {
    return call(&gateway::Gateway::Stub::SendValueUpdate, update);
  }
  // The empty trigger has no event name and is counted under "", as the summary test expects.
  bool Trigger() { return call(&gateway::Gateway::Stub::SendEventTrigger, gateway::Trigger()); }
  bool Trigger(const gateway::Trigger& trigger) {
    return call(&gateway::Gateway::Stub::SendEventTrigger, trigger);
  }
  bool Respond() {
    return call(&gateway::Gateway::Stub::SendActionResponse, gateway::ActionResponse());
  }
  bool Request() {
    return call(&gateway::Gateway::Stub::SendAsyncCommandRequest, gateway::CommandRequest());
  }

 private:
  // Takes the stub method as a member pointer, so the four unary calls share one deadline and one
  // notion of success. gRPC allows a ClientContext to serve a single call, hence a new one each
  // time.
  template <class Method, class Request>
  bool call(Method method, const Request& request) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 5s);  // a guard against a hang
    api::Ack ack;
    // Both layers have to agree: the RPC must finish OK and the Ack inside must say SUCCESS. A
    // missed deadline or a failure in either place gives false.
    return ((*stub_).*method)(&context, request, &ack).ok() && ack.status() == api::SUCCESS;
  }

  std::unique_ptr<gateway::Gateway::Stub> stub_;
};

// A command stream opened by hand: greets, then reads what the gateway sends.
class BareStream {
 public:
  explicit BareStream(int port)
      : stub_(gateway::Gateway::NewStub(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                                            grpc::InsecureChannelCredentials()))) {
    // The deadline covers the stream's entire life rather than a single read: 20 s after opening,
    // a waiting Read fails and NextThing() returns nothing.
    context_.set_deadline(std::chrono::system_clock::now() + 20s);  // a guard against a hang
    stream_ = stub_->ReceiveCommand(&context_);
    api::Ack greeting;
    greeting.set_status(api::SUCCESS);
    stream_->Write(greeting);
  }
  ~BareStream() {
    // Finish() waits for the call's final status, which may not come while the gateway keeps the
    // stream open. Cancelling first ends the call at once.
    context_.TryCancel();
    stream_->Finish().ok();
  }

  // The next command's thing id; nothing when the stream ended.
  std::optional<std::uint64_t> NextThing() {
    // Blocks until a command arrives or the stream ends. A command of another kind would give 0,
    // the default id of an unset thing.
    gateway::AgentCommand command;
    if (!stream_->Read(&command)) return std::nullopt;
    return command.thing().id().thingid();
  }

 private:
  std::unique_ptr<gateway::Gateway::Stub> stub_;
  // Declared before stream_ and therefore destroyed after it, since the context has to outlive the
  // call that uses it.
  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<api::Ack, gateway::AgentCommand>> stream_;
};

// Polls a condition for up to a guard time.
bool Eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // The condition is tried before the clock is looked at, so it runs at least once, and one that
  // turns true during the last sleep still counts even if the deadline has passed by then.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Some kinds appear in a short and a long spelling, such as a bare thing id and a thing with type
// and attributes. The indexes below follow the order of the text, so a step inserted there shifts
// them.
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
  // "writes" stays one step holding two writes, so the 19 entries give 19 steps.
  ASSERT_EQ(steps.size(), 19u);
  EXPECT_EQ(steps[0].command.thing().id().thingid(), 7u);
  EXPECT_EQ(steps[1].command.thing().type(0), "reader");
  EXPECT_EQ(steps[1].command.thing().attributes().fields().at("site").string_value(), "dock");
  const auto& config = steps[2].command.config().value().fields();
  EXPECT_EQ(config.at("power").struct_value().fields().at("tx").number_value(), 30);
  EXPECT_TRUE(steps[3].command.has_config());
  // Leaving out "value" gives a config command whose value is unset, which is not the same as an
  // empty value.
  EXPECT_FALSE(steps[3].command.config().has_value());
  EXPECT_EQ(steps[4].command.property().type(), 9);
  EXPECT_TRUE(steps[5].command.has_delete_());
  EXPECT_EQ(steps[6].command.write().value().number_value(), 1);
  EXPECT_EQ(steps[7].command.writes().writes_size(), 2);
  const gateway::Action& action = steps[8].command.action();
  EXPECT_EQ(action.id().name(), "single_scan");
  // The text gives neither an action id nor a timestamp, so parsing has to fill both in. The next
  // action shows that a given id is kept.
  EXPECT_FALSE(action.request().action_id().empty());
  EXPECT_GT(action.request().timestamp(), 0);
  EXPECT_EQ(action.request().input().struct_value().fields().at("active_time").number_value(),
            2000);
  EXPECT_EQ(steps[9].command.action().request().action_id(), "a9");
  // "state" takes a bare status name or an object with a message; "command" spells out the same
  // message with its own field names.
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
  // A path that does not open fails here, not later as an empty text that does not parse.
  ASSERT_TRUE(in);
  std::stringstream text;
  text << in.rdbuf();
  const common::Result<Scenario> scenario = ParseScenario(text.str());
  ASSERT_TRUE(scenario.ok()) << scenario.error().Message();
  EXPECT_EQ(scenario->steps.back().kind, Step::Kind::Pause);
}

// Covers text that is no JSON, an unknown step kind, two kinds in one step, ids that are negative,
// missing or not numbers, and unknown names for states, events and status codes. Texts starting
// with a bracket use the bare-array form, which is accepted in place of an object with "steps".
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
      // rfind with position 0 can only match at the start, so this checks for the prefix.
      EXPECT_EQ(scenario.error().Message().rfind("scenario: ", 0), 0u);
    }
  }
}

// Protobuf's JSON form prints bytes as base64. MessageJson decodes them instead, into a type that
// depends on the field: ValueUpdated in a delta, ActionExecuted in an action response.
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
  // Each byte has the varint continuation bit set and the input ends before one without it, so not
  // even the first field tag can be read.
  garbage->set_value("\xff\xff\xff");

  const nlohmann::json json = nlohmann::json::parse(MessageJson(update));
  // Protobuf's JSON form writes 64-bit integers as strings, hence "7" here and "1000" for the
  // timestamp.
  EXPECT_EQ(json["deltas"][0]["id"]["thingId"], "7");
  EXPECT_EQ(json["deltas"][0]["type"], "READ");
  EXPECT_EQ(json["deltas"][0]["value"]["timestamp"], "1000");
  EXPECT_EQ(json["deltas"][0]["value"]["value"], "x");
  // Bytes that do not decode leave a marker in their place, and the rest of the update still
  // prints.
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
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  ASSERT_TRUE(gateway.Start("127.0.0.1:0").ok());
  const auto scenario = ParseScenario(R"([{"thing": 7}])");
  // No client has connected, so the thing command has no stream to go to and the run fails with a
  // reason.
  const common::Result<bool> outcome =
      RunScenario(gateway, scenario.value(), common::Context::Background());
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error().Message(), "scenario: no command stream is open");
}

TEST(GatewaySimTest, DrivesAnAgentAndPrintsEveryEventAsOneJsonLine) {
  // The output callback captures the mutex and the lines by reference, so both are declared before
  // the gateway and outlive it.
  common::Mutex linesMutex;
  std::vector<std::string> lines;
  Options options;
  options.expectedId = "agent-1";
  options.expectedToken = "secret-token";
  options.output = [&](const std::string& line) {
    const common::MutexLock lock(linesMutex);
    lines.push_back(line);
  };
  GatewaySim gateway(options);
  const common::Result<int> port = gateway.Start("127.0.0.1:0");
  ASSERT_TRUE(port.ok());

  const auto agent = std::make_shared<RecordingAgent>();
  // Captures the shared pointer by reference: a copy stored in the agent's own callback would keep
  // the agent alive for good.
  agent->onAction = [&agent](const gateway::Action& action) -> common::Error {
    agent->service()->ResponseToAction(gateway::ActionResponse())->Wait(5s);
    agent->service()->UpdateThingState(action.id().thingid(), "online", {})->Wait(5s);
    return {};
  };
  const auto sink = std::make_shared<LineSink>();
  RunnerThread runner(rpc::testing::TestConfig(port.value()), rpc::testing::TestOptions(sink),
                      agent);
  // A scenario run without an open stream fails, so the agent has to be connected first.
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
  // The run ends with true at the exit step. Thing 99 comes after that step and must not reach the
  // agent, which is checked once the runner has stopped.
  EXPECT_TRUE(outcome.value());
  // The agent comes back after UNAVAILABLE.
  ASSERT_TRUE(gateway.WaitForStreams(2, 5s)) << ::testing::PrintToString(sink->Lines());
  runner.Stop();
  ASSERT_TRUE(runner.Wait());

  EXPECT_EQ(agent->CountCalls("Thing:99"), 0u);
  EXPECT_EQ(gateway.Count(EventKind::ActionResponse), 1u);
  // Held to the end of the test, because the lines are read directly from here on. It is declared
  // after the gateway and thus released before the gateway is destroyed.
  const common::MutexLock lock(linesMutex);
  ASSERT_FALSE(lines.empty());
  std::map<std::string, int> kinds;
  for (const std::string& line : lines) {
    // Asks for a discarded value instead of an exception on bad JSON, so the failing line can be
    // shown.
    const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << line;
    kinds[json["event"].get<std::string>()]++;
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
  }
  EXPECT_EQ(nlohmann::json::parse(lines.front())["event"], "listening");
  // The thing, the config, INITIALIZE, the connect action and READY make five.
  EXPECT_EQ(kinds["sent"], 5);
  // Five commands and one stream greeting give at least 6. The reconnect can add more at its own
  // pace, so this and the stream counts below are lower bounds.
  EXPECT_GE(kinds["ack"], 6);
  EXPECT_EQ(kinds["action_response"], 1);
  EXPECT_EQ(kinds["trigger"], 1);
  EXPECT_GE(kinds["stream"], 2);
  EXPECT_GE(kinds["stream_end"], 1);
}

// Two streams open at once: the second's scenario runs while the first's pauses, and each ends
// with its own stream.
TEST(ConnectionScenariosTest, EachStreamRunsTheScenarioOnItsOwn) {
  GatewaySim gateway;
  const common::Result<int> port = gateway.Start("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  const auto scenario = ParseScenario(R"([{"thing": 7}, {"pause": 60000}, {"thing": 8}])");
  ASSERT_TRUE(scenario.ok());
  std::atomic<int> outcomes = 0;
  // The callback uses outcomes by reference, so outcomes is declared earlier. It is atomic because
  // the callback may run on another thread than the test's.
  ConnectionScenarios scenarios(gateway, scenario.value(),
                                [&](int, const common::Result<bool>&) { ++outcomes; });

  BareStream first(port.value());
  // Reading the first stream's thing before the second opens settles the numbering: the first is
  // stream 1, the one EndStream ends below.
  EXPECT_EQ(first.NextThing(), 7u);
  BareStream second(port.value());
  EXPECT_EQ(second.NextThing(), 7u);
  // Both scenarios have sent thing 7 and have 60 s of pause ahead of them.
  EXPECT_EQ(scenarios.Running(), 2);

  gateway.EndStream(1, grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  EXPECT_EQ(first.NextThing(), std::nullopt);
  // A scenario takes a moment to notice that its stream ended, so the count is polled rather than
  // read once.
  EXPECT_TRUE(Eventually([&] { return scenarios.Running() == 1; }));

  // Stopping cuts the pause short; the second stream never gets the step after it.
  scenarios.Stop();
  // No polling here: Stop() has to return with the scenarios already finished.
  EXPECT_EQ(scenarios.Running(), 0);
  // Neither the scenario whose stream was ended nor the one that was stopped reports an outcome.
  EXPECT_EQ(outcomes, 0);
  // One thing 7 per stream makes two; thing 8 went out on neither.
  EXPECT_EQ(gateway.Count(EventKind::Sent), 2u);
}

// The reported symptom: a scenario that ends its stream and then pauses held up the next
// connection's until the pause was over.
TEST(ConnectionScenariosTest, AScenarioPausingAfterItsStreamEndedHoldsUpNoOne) {
  GatewaySim gateway;
  const common::Result<int> port = gateway.Start("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  // Waiting for the acks before ending the stream gives the agent time to take the thing, so each
  // connection can add a "Thing:7" call.
  const auto scenario = ParseScenario(
      R"([{"thing": 7}, {"wait_acks": 5000}, {"end": "UNAVAILABLE"}, {"pause": 60000}])");
  ASSERT_TRUE(scenario.ok());
  ConnectionScenarios scenarios(gateway, scenario.value(), [](int, const common::Result<bool>&) {});

  const auto agent = std::make_shared<RecordingAgent>();
  const auto sink = std::make_shared<LineSink>();
  RunnerThread runner(rpc::testing::TestConfig(port.value()), rpc::testing::TestOptions(sink),
                      agent);
  // Three calls take two reconnects, which cannot come in time if each has to sit out a 60 s
  // pause. A failure here does not leave the test, so the runner is still stopped below.
  EXPECT_TRUE(agent->WaitForCall("Thing:7", 3)) << ::testing::PrintToString(agent->Calls());
  runner.Stop();
  ASSERT_TRUE(runner.Wait());
}

TEST(GatewaySimTest, KeepsOnlyTheNewestEventsButCountsEveryOne) {
  Lines lines;
  Options options;
  options.historyLimit = 8;
  options.output = lines.Sink();
  GatewaySim gateway(options);
  const common::Result<int> port = gateway.Start("127.0.0.1:0");
  ASSERT_TRUE(port.ok());

  // Three callers send 40 updates of two deltas each, then 8 updates of one delta follow: 128
  // updates and 248 deltas, far more than the 8 events kept.
  constexpr std::size_t kCallers = 3;
  constexpr std::size_t kEach = 40;
  {
    // The jthreads join when this block ends, so the concurrent updates are finished before the
    // ordered ones start.
    std::vector<std::jthread> callers;
    for (std::size_t c = 0; c < kCallers; ++c) {
      callers.emplace_back([&, c] {
        Client client(port.value());
        for (std::size_t i = 0; i < kEach; ++i)
          EXPECT_TRUE(client.Update(MakeUpdate(c + 1, 2)));
      });
    }
  }
  // Eight more, one after another: these are the ones the history keeps, in order.
  Client client(port.value());
  for (std::uint64_t thing = 1000; thing < 1008; ++thing)
    ASSERT_TRUE(client.Update(MakeUpdate(thing, 1)));

  const std::size_t updates = kCallers * kEach + 8;
  EXPECT_EQ(gateway.Count(EventKind::Update), updates);
  // The wait compares with the running count, not the kept history, so 128 is reached at once
  // although 8 events are left.
  EXPECT_TRUE(gateway.WaitForEvents(EventKind::Update, updates, 0ms));
  EXPECT_TRUE(gateway.WaitForEvents(updates + 1, 0ms));  // and "listening"
  const Totals totals = gateway.Counts();
  EXPECT_EQ(totals.updateDeltas, kCallers * kEach * 2 + 8);
  // Sizes are taken from one sample of each shape. That works because ids 1 to 3 encode to the
  // same length, as do 1000 to 1007.
  EXPECT_EQ(totals.updateBytes, kCallers * kEach * MakeUpdate(1, 2).ByteSizeLong() +
                                    8 * MakeUpdate(1000, 1).ByteSizeLong());

  const std::vector<Event> kept = gateway.Events();
  ASSERT_EQ(kept.size(), 8u);
  for (std::size_t i = 0; i < kept.size(); ++i) {
    // As gives null when the event holds another message type, so this also shows that "listening"
    // has been pushed out.
    ASSERT_NE(kept[i].As<gateway::Update>(), nullptr);
    EXPECT_EQ(kept[i].As<gateway::Update>()->deltas(0).id().thingid(), 1000 + i);
  }
  // Printing does not depend on what the history keeps.
  const std::vector<std::string> printed = lines.Events();
  EXPECT_EQ(std::count(printed.begin(), printed.end(), "update"),
            static_cast<std::ptrdiff_t>(updates));
}

TEST(GatewaySimTest, SummaryModeCountsInsteadOfPrintingEachMessage) {
  Lines lines;
  Options options;
  options.summary = true;
  options.output = lines.Sink();
  GatewaySim gateway(options);
  const common::Result<int> port = gateway.Start("127.0.0.1:0");
  ASSERT_TRUE(port.ok());

  Client client(port.value());
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(client.Update(MakeUpdate(7, 3)));
  ASSERT_TRUE(client.Trigger());
  ASSERT_TRUE(client.Trigger());
  ASSERT_TRUE(client.Respond());
  ASSERT_TRUE(client.Request());  // rare kinds are still printed
  // Recorded, but never formatted.
  for (const Event& event : gateway.Events(EventKind::Update))
    EXPECT_TRUE(event.json.empty()) << event.json;
  // Shutdown prints the summary, so it has to come before the lines are checked.
  gateway.Shutdown();

  EXPECT_EQ(lines.Events(), (std::vector<std::string>{"listening", "async_request", "summary"}));
  const nlohmann::json summary = nlohmann::json::parse(lines.Last());
  // Kinds that did not occur are listed with 0 rather than left out.
  EXPECT_EQ(summary["counts"],
            nlohmann::json::parse(R"({"listening": 1, "stream": 0, "stream_end": 0, "refused": 0,
              "sent": 0, "ack": 0, "update": 5, "action_response": 1, "trigger": 2,
              "sync_request": 0, "async_request": 1})"));
  EXPECT_EQ(summary["update_deltas"], 15);
  EXPECT_EQ(summary["update_bytes"], 5 * MakeUpdate(7, 3).ByteSizeLong());
  EXPECT_EQ(summary["triggers"], nlohmann::json::parse(R"({"": 2})"));
}

// Every trigger is printed alike, whatever its event, and counted by its event name; the
// summary gives the counts per name.
TEST(GatewaySimTest, TriggersOfEveryEventArePrintedAndCountedByName) {
  for (const bool summaryMode : {false, true}) {
    SCOPED_TRACE(summaryMode ? "summary" : "every line");
    Lines lines;
    Options options;
    options.summary = summaryMode;
    options.output = lines.Sink();
    GatewaySim gateway(options);
    const common::Result<int> port = gateway.Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok());

    Client client(port.value());
    ASSERT_TRUE(client.Trigger(MakeTrigger(7, "state", "")));
    ASSERT_TRUE(client.Trigger(MakeTrigger(7, "tag_arrived", "E2000017220B0123456789AB")));
    ASSERT_TRUE(client.Trigger(MakeTrigger(8, "tag_arrived", "E2000017220B0123456789AC")));
    ASSERT_TRUE(client.Trigger(MakeTrigger(7, "tag_departed", "E2000017220B0123456789AB")));
    // The calls have been answered and their triggers counted, so a zero wait is enough.
    EXPECT_TRUE(gateway.WaitForTriggers("tag_arrived", 2, 0ms));
    EXPECT_FALSE(gateway.WaitForTriggers("tag_departed", 2, 0ms));
    EXPECT_EQ(gateway.Count(EventKind::Trigger), 4u);
    EXPECT_EQ(gateway.Counts().Triggers("state"), 1u);
    // Ends the run before the lines are read; in summary mode this makes the summary the last
    // line.
    gateway.Shutdown();

    const std::vector<std::string> printed = lines.All();
    std::vector<nlohmann::json> triggers;
    for (const std::string& line : printed) {
      nlohmann::json json = nlohmann::json::parse(line);
      if (json["event"] == "trigger") triggers.push_back(std::move(json));
    }
    if (summaryMode) {
      EXPECT_TRUE(triggers.empty());
      const nlohmann::json summary = nlohmann::json::parse(printed.back());
      EXPECT_EQ(summary["event"], "summary");
      EXPECT_EQ(summary["counts"]["trigger"], 4);
      EXPECT_EQ(summary["triggers"],
                nlohmann::json::parse(R"({"state": 1, "tag_arrived": 2, "tag_departed": 1})"));
      continue;
    }
    ASSERT_EQ(triggers.size(), 4u);
    // Compared as a whole, so an extra or missing field would fail too. The order of the lines
    // follows the calls, as each was answered before the next was made.
    EXPECT_EQ(triggers[1], nlohmann::json::parse(R"({"event": "trigger", "trigger": {
        "id": {"thingId": "7", "name": "tag_arrived"},
        "value": {"timestamp": "1700000000000",
                  "value": {"epc": "E2000017220B0123456789AB"}}}})"));
    EXPECT_EQ(triggers[3]["trigger"]["id"]["name"], "tag_departed");
  }
}

// Trigger names are counted each on their own only up to a bound: a caller inventing names
// cannot make the counts grow without end.
TEST(EventLogTest, CountsTriggerNamesBeyondTheBoundTogether) {
  // A history of 0 events: the counts must not depend on events being kept.
  EventLog log(0);
  const std::size_t names = Totals::kTriggerNames + 10;
  for (std::size_t i = 0; i < names; ++i) {
    Event event{EventKind::Trigger};
    event.trigger = "event-" + std::to_string(i);
    log.Add(std::move(event));
  }
  const Totals totals = log.Counts();
  EXPECT_EQ(totals.Of(EventKind::Trigger), names);
  // Names up to the bound have an entry each, and one more entry holds the rest.
  EXPECT_EQ(totals.triggers.size(), Totals::kTriggerNames + 1);
  EXPECT_EQ(totals.Triggers("event-0"), 1u);
  // The last 10 names came after the bound was reached and share one count, while "event-0" came
  // first and kept its own.
  EXPECT_EQ(totals.Triggers(Totals::kOtherTriggers), 10u);
}

}  // namespace
}  // namespace rfid_agent::gateway_sim
