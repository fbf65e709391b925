/*
 * Runs a command runner against a simulated gateway and checks the ack, the agent calls and the
 * log lines that each command leads to. A test sets the agent's hooks first, then connects, then
 * sends commands and waits for their acks before it looks at what the agent recorded. Much of it
 * concerns the state commands: after INITIALIZE actions are acked but held back, READY replays
 * them before its own ack, and TERMINATED discards them.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "gateway_sim/gateway_sim.h"
#include "gateway_sim/scenario.h"
#include "rpc_test_support.h"

namespace rfid_agent::rpc::testing {
namespace {

using gateway_sim::GatewaySim;

// A step that does not parse fails the test but still returns a command, an empty one. EXPECT is
// used because ASSERT cannot return from a function with a result.
gateway::AgentCommand Step(const std::string& json) {
  common::Result<gateway_sim::Step> step = gateway_sim::ParseStep(json);
  EXPECT_TRUE(step.ok()) << step.error().Message();
  return step.ok() ? step->command : gateway::AgentCommand();
}

// A connected runner with a recording agent; each test sends commands and reads the acks.
class CommandStreamTest : public ::testing::Test {
 protected:
  // Starts only the gateway, on a free port chosen by the system. The runner waits for Connect, so
  // that a test can set the agent's hooks before another thread may call them.
  void SetUp() override {
    const common::Result<int> port = gateway_.Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok());
    port_ = port.value();
  }

  void Connect() {
    runner_ = std::make_unique<RunnerThread>(TestConfig(port_), TestOptions(sink_), agent_);
    // Commands need an open stream to travel on, so no test goes on before the gateway has one.
    ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  }

  // Sends the commands and returns their acks (greeting excluded).
  std::vector<api::Ack> Exchange(const std::vector<gateway::AgentCommand>& commands) {
    // The gateway's list of acks grows over the whole test. This count marks where the batch
    // begins, so a second exchange does not return the acks of the first.
    const std::size_t before = gateway_.Acks().size();
    for (const auto& command : commands)
      EXPECT_TRUE(gateway_.Send(command));
    // The acks come from another thread; without this wait the slice below could be taken before
    // they arrive.
    EXPECT_TRUE(gateway_.WaitForAcks(5s));
    std::vector<api::Ack> acks = gateway_.Acks();
    return {acks.begin() + static_cast<std::ptrdiff_t>(before), acks.end()};
  }
  api::Ack ExchangeOne(const gateway::AgentCommand& command) {
    const std::vector<api::Ack> acks = Exchange({command});
    // Calling back() on an empty vector is undefined, so a missing ack becomes a default one;
    // Exchange has then already recorded any time-out.
    return acks.empty() ? api::Ack() : acks.back();
  }

  // Ends the runner while the gateway, sink and agent still exist. The runner is null when a test
  // never got as far as Connect.
  void TearDown() override {
    if (runner_) {
      runner_->Stop();
      EXPECT_TRUE(runner_->Wait());
    }
  }

  GatewaySim gateway_;
  int port_ = 0;
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
  // Declared last and so destroyed first, before the members above that it works with.
  std::unique_ptr<RunnerThread> runner_;
};

struct DispatchCase {
  std::string name;
  // Empty stands for a command without any payload, which is sent without going through the
  // parser.
  std::string step;
  api::ResponseStatus status;
  std::string msg;
  std::vector<std::string> calls;  // agent calls after Initialize
};

// Found by GoogleTest through the argument's type; a failure then shows the case's name instead of
// the raw bytes of the struct.
void PrintTo(const DispatchCase& test, std::ostream* out) {
  *out << test.name;
}

class DispatchTest : public CommandStreamTest,
                     public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(DispatchTest, AnswersEachCommand) {
  // The hooks let the step's data decide the outcome: only writes named "ok" succeed, and only
  // thing 13 fails.
  agent_->onWrite = [](const gateway::Write& write) -> common::Error {
    if (write.id().name() == "ok") return {};
    return common::Error::New("cannot write " + write.id().name());
  };
  agent_->onThing = [](const gateway::Thing& thing) -> common::Error {
    if (thing.id().thingid() == 13) return common::Error::New("unlucky thing");
    return {};
  };
  Connect();
  const DispatchCase& test = GetParam();
  const gateway::AgentCommand command =
      test.step.empty() ? gateway::AgentCommand() : Step(test.step);
  const api::Ack ack = ExchangeOne(command);
  EXPECT_EQ(ack.status(), test.status);
  EXPECT_EQ(ack.msg(), test.msg);
  std::vector<std::string> calls = agent_->Calls();
  // Connecting has already made the agent record Initialize, so the table lists only what the
  // command itself caused.
  calls.erase(calls.begin());  // Initialize
  EXPECT_EQ(calls, test.calls);
  if (test.status == api::FAILURE) {
    ASSERT_TRUE(sink_->WaitFor("Runtime error"));
    std::string escaped;
    // The log holds the message as JSON, where a line break appears as a backslash and an n. Only
    // the "Writes" case has line breaks; other characters pass unchanged, so a new case with
    // quotes in its message would need more escaping here.
    for (const char c : test.msg)
      escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
    EXPECT_EQ(FieldsOf(sink_->Messages("Runtime error").at(0)), "{\"error\": \"" + escaped + "\"}");
  }
}

// In "Writes" a failure does not stop the rest: all three reach the agent in the order sent. The
// errors are listed in another order, though: b fails before a, yet a is reported first. A
// configuration without a value and one with an empty value get different messages, and neither
// reaches the agent.
INSTANTIATE_TEST_SUITE_P(
    Commands, DispatchTest,
    ::testing::Values(
        DispatchCase{"Thing", R"({"thing": 7})", api::SUCCESS, "", {"Thing:7"}},
        DispatchCase{"ThingFails", R"({"thing": 13})", api::FAILURE, "unlucky thing", {"Thing:13"}},
        DispatchCase{"EmptyConfig",
                     R"({"config": {"id": 7, "value": {}}})",
                     api::FAILURE,
                     "empty configuration",
                     {}},
        DispatchCase{"ConfigWithoutValue",
                     R"({"config": {"id": 7}})",
                     api::FAILURE,
                     "configuration not found",
                     {}},
        DispatchCase{"Config",
                     R"({"config": {"id": 7, "value": {"region": "EU"}}})",
                     api::SUCCESS,
                     "",
                     {"Config:7"}},
        DispatchCase{"Writes",
                     R"({"writes": [{"id": 7, "name": "ok"}, {"id": 7, "name": "b"},
                                    {"id": 7, "name": "a"}]})",
                     api::FAILURE,
                     "2 Errors:\n 1: cannot write a\n 2: cannot write b",
                     {"Write:ok", "Write:b", "Write:a"}},
        DispatchCase{"OneWriteFails",
                     R"({"writes": [{"id": 7, "name": "x"}]})",
                     api::FAILURE,
                     "cannot write x",
                     {"Write:x"}},
        DispatchCase{"NoWrites", R"({"writes": []})", api::SUCCESS, "", {}},
        DispatchCase{"Delete", R"({"delete": {"id": 7}})", api::SUCCESS, "", {"Delete:7"}},
        DispatchCase{"Property",
                     R"({"property": {"id": 7, "name": "p"}})",
                     api::SUCCESS,
                     "",
                     {"Property:p"}},
        DispatchCase{"ActionWhileError",
                     R"({"action": {"id": 7, "action_id": "a"}})",
                     api::SUCCESS,
                     "",
                     {"Action:7:a"}},
        DispatchCase{"NoPayload", "", api::FAILURE, "command type not supported: %!g(<nil>)", {}}),
    [](const ::testing::TestParamInfo<DispatchCase>& param) { return param.param.name; });

TEST_F(CommandStreamTest, CommandWithoutPayloadIsLoggedAndTheStreamGoesOn) {
  Connect();
  EXPECT_EQ(ExchangeOne(gateway::AgentCommand()).status(), api::FAILURE);
  const std::vector<std::string> lines = sink_->Messages("Command type not supported");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\terror\t"), std::string::npos);
  EXPECT_EQ(FieldsOf(lines[0]), "{\"type\": \"<nil>\"}");
  // A normal command on the same stream still succeeds, so the failure was confined to its own
  // ack.
  EXPECT_EQ(ExchangeOne(Step(R"({"thing": 7})")).status(), api::SUCCESS);
}

TEST_F(CommandStreamTest, ActionsWaitWhileInitializingAndReplayOnReady) {
  // Both things' replays must be under way at the same time: each waits for the other.
  std::atomic<int> started = 0;
  std::atomic<bool> concurrent = false;
  agent_->onAction = [&](const gateway::Action& action) -> common::Error {
    if (action.request().action_id() == "a1" || action.request().action_id() == "b1") {
      ++started;
      const auto until = std::chrono::steady_clock::now() + 2s;
      while (started < 2 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      if (started >= 2) concurrent = true;
    }
    return {};
  };
  Connect();

  const std::vector<api::Ack> queued = Exchange(
      {Step(R"({"state": "INITIALIZE"})"), Step(R"({"action": {"id": 7, "action_id": "a1"}})"),
       Step(R"({"action": {"id": 9, "action_id": "b1"}})"),
       Step(R"({"action": {"id": 7, "action_id": "a2"}})")});
  ASSERT_EQ(queued.size(), 4u);
  // SUCCESS here means that the action was accepted, not that it has run; the agent has seen none
  // of them yet.
  for (const api::Ack& ack : queued)
    EXPECT_EQ(ack.status(), api::SUCCESS);
  EXPECT_EQ(agent_->CountCalls("Action"), 0u);

  const api::Ack ready = ExchangeOne(Step(R"({"state": "READY"})"));
  EXPECT_EQ(ready.status(), api::SUCCESS);
  // The READY ack came only after all three replayed actions had returned.
  EXPECT_EQ(agent_->CountCalls("Action"), 3u);
  EXPECT_TRUE(concurrent);
  // Order is promised only within a thing. Thing 9's b1 may be recorded before, between or after
  // a1 and a2, so it is left out of the comparison.
  std::vector<std::string> thing7;
  for (const std::string& call : agent_->Calls()) {
    if (call.rfind("Action:7:", 0) == 0) thing7.push_back(call);
  }
  EXPECT_EQ(thing7, (std::vector<std::string>{"Action:7:a1", "Action:7:a2"}));
  EXPECT_EQ(sink_->Count("Processing pending actions"), 1u);
  EXPECT_EQ(sink_->Count("Processed pending actions"), 1u);

  // After the replay actions run directly again.
  EXPECT_EQ(ExchangeOne(Step(R"({"action": {"id": 7, "action_id": "a3"}})")).status(),
            api::SUCCESS);
  // The count is taken right after the ack, with no further READY, so the action was not held back
  // again.
  EXPECT_EQ(agent_->CountCalls("Action:7:a3"), 1u);
}

TEST_F(CommandStreamTest, ReadyWithoutHeldBackActionsReplaysNothing) {
  Connect();
  EXPECT_EQ(ExchangeOne(Step(R"({"state": "INITIALIZE"})")).status(), api::SUCCESS);
  EXPECT_EQ(ExchangeOne(Step(R"({"state": "READY"})")).status(), api::SUCCESS);
  EXPECT_EQ(sink_->Count("Processing pending actions"), 0u);
  // The agent is told of both states even when there is nothing to replay.
  EXPECT_EQ(agent_->CountCalls("ComState"), 2u);
}

TEST_F(CommandStreamTest, FailingComStateOnReadyStillReplays) {
  // Fails for READY alone, so INITIALIZE still takes effect and a1 is held back.
  agent_->onComState = [](const gateway::ComState& state) -> common::Error {
    if (state.status() == gateway::ComState::READY) return common::Error::New("not ready");
    return {};
  };
  Connect();
  Exchange(
      {Step(R"({"state": "INITIALIZE"})"), Step(R"({"action": {"id": 7, "action_id": "a1"}})")});
  const api::Ack ready = ExchangeOne(Step(R"({"state": "READY"})"));
  EXPECT_EQ(ready.status(), api::FAILURE);
  EXPECT_EQ(ready.msg(), "not ready");
  // The agent's error goes into the ack but does not cancel the replay, so the held action is not
  // lost.
  EXPECT_EQ(agent_->CountCalls("Action:7:a1"), 1u);
}

TEST_F(CommandStreamTest, TerminatedReleasesActionsToTheAgentAgain) {
  Connect();
  Exchange({Step(R"({"state": "INITIALIZE"})"),
            Step(R"({"action": {"id": 7, "action_id": "held"}})"),
            Step(R"({"state": "TERMINATED"})"),
            Step(R"({"action": {"id": 7, "action_id": "direct"}})")});
  // The held action was acked but is dropped. Its count is read after the ack for "direct", when
  // all four commands have been handled.
  EXPECT_EQ(agent_->CountCalls("Action:7:held"), 0u);
  EXPECT_EQ(agent_->CountCalls("Action:7:direct"), 1u);
}

TEST_F(CommandStreamTest, CommandsAreHandledOneAtATimeInOrder) {
  Connect();
  std::vector<gateway::AgentCommand> commands;
  for (int id = 1; id <= 20; ++id) {
    commands.push_back(Step("{\"thing\": " + std::to_string(id) + "}"));
  }
  // All twenty are sent before any ack is awaited, so they can queue up at the runner.
  const std::vector<api::Ack> acks = Exchange(commands);
  ASSERT_EQ(acks.size(), 20u);
  std::vector<std::string> expected = {"Initialize"};
  for (int id = 1; id <= 20; ++id)
    expected.push_back("Thing:" + std::to_string(id));
  // Compares the whole record, so a repeated, missing or extra call fails as well as a swapped
  // one.
  EXPECT_EQ(agent_->Calls(), expected);
}

}  // namespace
}  // namespace rfid_agent::rpc::testing
