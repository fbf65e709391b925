/*
 * Runs the runner on its own thread against a simulated gateway in the same process and checks how
 * it connects, reconnects and ends. A test sets hooks and options first, starts the runner, waits
 * for a stream, a call or a log line to know how far the run has come, then ends the stream, stops
 * the runner or raises a failure. Results such as the returned error are read only after the wait
 * for the run to end has succeeded. The log sink and the recording agent are shared with the
 * runner, so the test sees log lines and agent calls while the run is still going on.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

#include "common/catalogue.h"
#include "common/internal_failure.h"
#include "gateway_sim/gateway_sim.h"
#include "rpc/status_error.h"
#include "rpc_test_support.h"

namespace rfid_agent::rpc::testing {
namespace {

using gateway_sim::EventKind;
using gateway_sim::GatewaySim;

// Supplies a listening gateway, a sink and an agent that answers with success unless a hook is
// set. The runner is not a member: each test holds it as a local, so it is destroyed, and its
// thread joined, before the gateway and the hooks that point into the fixture go away.
class RunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, and the result carries the one chosen. A fatal
    // assertion here keeps the test body from running with port_ still 0.
    const common::Result<int> port = gateway_.Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.error().Message();
    port_ = port.value();
  }

  // Hooks on agent_ must be in place before this call, because the runner may call the agent as
  // soon as its thread runs. Tests that need another configuration or port build a RunnerThread
  // directly.
  std::unique_ptr<RunnerThread> Start(RunnerOptions options) {
    return std::make_unique<RunnerThread>(TestConfig(port_), std::move(options), agent_);
  }
  std::unique_ptr<RunnerThread> Start() { return Start(TestOptions(sink_)); }

  // Thing commands are acknowledged only once the gateway has ended the first stream, so that
  // the Ack is sent on a stream that has already ended.
  void HoldThingsUntilTheStreamEnds() {
    // The lambda captures the fixture, and the wait is bounded: a test that never ends stream 1
    // gets its Ack after 5 s instead of hanging. The stream number is fixed, so a thing arriving
    // on a later stream also refers to the end of the first.
    agent_->onThing = [this](const gateway::Thing&) {
      gateway_.StreamEnded(1)->WaitFor(5s);
      return common::Error();
    };
  }

  GatewaySim gateway_;
  int port_ = 0;
  std::shared_ptr<LineSink> sink_ = std::make_shared<LineSink>();
  std::shared_ptr<RecordingAgent> agent_ = std::make_shared<RecordingAgent>();
};

TEST_F(RunnerTest, ConnectsGreetsAndStopsOnCancellation) {
  auto runner = Start();
  ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  // The greeting is itself an Ack, sent without any command before it: success with an empty
  // message.
  const std::vector<api::Ack> acks = gateway_.Acks();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].status(), api::SUCCESS);
  EXPECT_EQ(acks[0].msg(), "");
  // The gateway can hold the greeting before the agent's send of it has returned; a stop in
  // that gap rightly ends the connection before the command handler starts.
  ASSERT_TRUE(sink_->WaitFor("Gateway Handler started"));

  runner->Stop();
  ASSERT_TRUE(runner->Wait());
  // A requested stop is not a failure, so Run returns an empty error, which converts to false.
  EXPECT_FALSE(runner->Ended());
  EXPECT_EQ(sink_->Count("Gateway communication error"), 0u);
  EXPECT_EQ(sink_->Count("Restart"), 0u);
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Initialize", "Close"}));
  EXPECT_EQ(sink_->LastMessage(), "Exiting");

  // The whole log is compared in order, so an additional, missing or swapped line fails the test,
  // not only a wrong one.
  const std::vector<std::string> expected = {"Starting",
                                             "Debug mode",
                                             "Connecting to the gateway",
                                             "Connected to the gateway",
                                             "Establishing communication",
                                             "Gateway Handler started",
                                             "Gateway Handler canceled",
                                             "Exiting"};
  std::vector<std::string> messages;
  for (const std::string& line : sink_->Lines())
    messages.push_back(MessageOf(line));
  EXPECT_EQ(messages, expected);
  const std::string address = "{\"address\": \"127.0.0.1:" + std::to_string(port_) + "\"}";
  EXPECT_EQ(FieldsOf(sink_->Messages("Connecting to the gateway").at(0)),
            "{\"address\": \"127.0.0.1:" + std::to_string(port_) + "\", \"tls\": false}");
  EXPECT_EQ(FieldsOf(sink_->Messages("Connected to the gateway").at(0)), address);
  // The token does travel to the gateway as call metadata, so this guards every log line, whatever
  // its level, against repeating it.
  for (const std::string& line : sink_->Lines()) {
    EXPECT_EQ(line.find("secret-token"), std::string::npos) << line;
  }
}

TEST_F(RunnerTest, EveryCallCarriesTheAgentMetadata) {
  auto runner = Start();
  ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  // The agent receives the service in Initialize, which comes before the stream is opened, so it
  // is present once the gateway has seen a stream.
  const std::shared_ptr<outbound::Service> service = agent_->service();
  ASSERT_NE(service, nullptr);
  // Waiting on each returned handle finishes one call before the next begins, so the events read
  // below include all of them.
  service->UpdatePropertyValue(7, {outbound::PropertyDelta("mode", "No scan")})->Wait(5s);
  service->UpdateThingState(7, "online", {})->Wait(5s);
  service->ResponseToAction(gateway::ActionResponse())->Wait(5s);
  service->ASynchronousRequestCommand(gateway::CommandRequest())->Wait(5s);
  ASSERT_TRUE(service->SynchronousRequestCommand(gateway::CommandRequest(), 5s).ok());

  // The two controller entries are empty but must still be sent. The lookup below tells a missing
  // key from an empty value.
  const std::map<std::string, std::string> expected = {
      {"protocol_version", "v2.0.0"}, {"type", "rfid"},      {"id", "agent-1"},
      {"token", "secret-token"},      {"controller-id", ""}, {"controller-secret", ""}};
  std::size_t calls = 0;
  for (const gateway_sim::Event& event : gateway_.Events()) {
    // Events without a method name are left out of both the metadata check and the count.
    if (event.method.empty()) continue;
    ++calls;
    for (const auto& [key, value] : expected) {
      const auto it = event.metadata.find(key);
      ASSERT_NE(it, event.metadata.end()) << event.method << " lacks " << key;
      EXPECT_EQ(it->second, value) << event.method << " " << key;
    }
  }
  EXPECT_EQ(calls, 6u);  // the stream and the five outbound calls
}

TEST_F(RunnerTest, RefusedDialsRepeatWithoutRestart) {
  common::Config config = TestConfig(ClosedPort());
  RunnerThread runner(config, TestOptions(sink_), agent_);
  // Three failures show that dialling goes on by itself. A restart belongs to a connection that
  // was lost, so none may be logged here.
  ASSERT_TRUE(sink_->WaitFor("Gateway connection failed", 3));
  runner.Stop();
  ASSERT_TRUE(runner.Wait());
  EXPECT_FALSE(runner.Ended());
  EXPECT_EQ(sink_->Count("Restart"), 0u);
  EXPECT_EQ(sink_->Count("Agent error"), 0u);
  // The agent is initialized only after a dial succeeds; with no connection there is nothing to
  // close either.
  EXPECT_TRUE(agent_->Calls().empty());
  EXPECT_EQ(sink_->LastMessage(), "Exiting");
  const std::string failed = sink_->Messages("Gateway connection failed").at(0);
  EXPECT_NE(failed.find("\twarn\t"), std::string::npos);
  EXPECT_NE(FieldsOf(failed).find("\"error\": "), std::string::npos);
}

// An unreachable gateway: the first ten failures in a row each get their warning, then one per
// interval stands for the attempts since the line before, while the dials keep their pace; a
// gateway that comes up is still found at once.
TEST_F(RunnerTest, RepeatedDialFailuresAreLoggedOncePerInterval) {
  // The number is kept because the gateway started later must listen on the very port the runner
  // has been dialling.
  const int port = ClosedPort();
  RunnerOptions options = TestOptions(sink_);
  options.dialFailureLogInterval = 300ms;
  RunnerThread runner(TestConfig(port), options, agent_);
  // Twelve lines are the ten individual warnings plus two that each stand for an interval, so the
  // switch between the two forms is covered.
  ASSERT_TRUE(sink_->WaitFor("Gateway connection failed", 12));

  GatewaySim gateway;
  ASSERT_TRUE(gateway.Start("127.0.0.1:" + std::to_string(port)).ok());
  ASSERT_TRUE(sink_->WaitFor("Connected to the gateway"));
  runner.Stop();
  ASSERT_TRUE(runner.Wait());

  std::vector<std::string> failures;
  std::size_t dials = 0;
  std::size_t loudDials = 0;
  for (const std::string& line : sink_->Lines()) {
    if (MessageOf(line) == "Gateway connection failed") failures.push_back(line);
    if (MessageOf(line) == "Connecting to the gateway") {
      ++dials;
      if (line.find("\tinfo\t") != std::string::npos) ++loudDials;
    }
  }
  ASSERT_GE(failures.size(), 12u);
  for (std::size_t i = 0; i < failures.size(); ++i) {
    EXPECT_NE(failures[i].find("\twarn\t"), std::string::npos) << failures[i];
    const std::string fields = FieldsOf(failures[i]);
    EXPECT_NE(fields.find("\"error\": "), std::string::npos) << fields;
    // Indexes 0 to 9 are the individual warnings and carry no attempts field; from index 10 on
    // each line must have one.
    EXPECT_EQ(fields.find("\"attempts\": ") != std::string::npos, i >= 10) << fields;
  }
  // The quiet lines together stand for every attempt after the tenth but the last few.
  std::uint64_t quietAttempts = 0;
  for (std::size_t i = 10; i < failures.size(); ++i) {
    const std::string fields = FieldsOf(failures[i]);
    // The offset 12 is the length of the searched text, quotes, colon and space included, so
    // parsing starts at the first digit and stops at the first character after the number.
    quietAttempts += std::stoull(fields.substr(fields.find("\"attempts\": ") + 12));
  }
  // With 12 failure lines there are 2 quiet ones, so their attempts must add up to at least 3:
  // some line has to stand for more than one dial.
  EXPECT_GT(quietAttempts, failures.size() - 10) << "more attempts than lines";
  // One dial succeeded and ten were logged singly. With 40 dials the quiet lines may account for
  // at most 29, and for fewer when the last failures had not been reported before the gateway came
  // up.
  EXPECT_LE(quietAttempts, dials - 1 - 10) << "the successful dial is no failure";
  // Only the dials that are logged at all say so at info; the rest at debug.
  EXPECT_EQ(loudDials, 10u);  // the one that succeeded says so in "Connected to the gateway"
  EXPECT_EQ(sink_->Count("Further failed dials are logged once every 300ms"), 1u);
  EXPECT_EQ(sink_->Count("Restart"), 0u);
}

TEST_F(RunnerTest, DialGivesUpAtItsTimeLimit) {
  // A listener that accepts but never speaks HTTP/2: the connection never becomes ready.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialization leaves the port at 0, so bind picks a free one and getsockname reads it
  // back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing calls accept. The kernel completes the TCP handshake from the backlog, so the dial is
  // not refused and only its own time limit can end it.
  ASSERT_EQ(::listen(listener, 8), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);

  RunnerOptions options = TestOptions(sink_);
  options.dialTimeout = 200ms;
  // The port in the socket address is in network byte order, while the configuration takes a plain
  // number.
  RunnerThread runner(TestConfig(ntohs(address.sin_port)), options, agent_);
  ASSERT_TRUE(sink_->WaitFor("Gateway connection failed"));
  runner.Stop();
  ASSERT_TRUE(runner.Wait());
  ::close(listener);
  // The text separates a dial that ran out of time from one that was refused, since both log the
  // same message.
  EXPECT_NE(sink_->Messages("Gateway connection failed").at(0).find("context deadline exceeded"),
            std::string::npos);
}

TEST_F(RunnerTest, UnavailableStreamRestartsAndReconnects) {
  RunnerOptions options = TestOptions(sink_);
  // Equal first wait and ceiling: the back-off is 0.1 s however long the connection lasted.
  options.initialInterval = 100ms;
  options.maxInterval = 100ms;
  auto runner = Start(options);
  ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  gateway_.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "maintenance"));
  // The count covers streams opened so far, ended ones included, so 2 means that the agent has
  // reconnected.
  ASSERT_TRUE(gateway_.WaitForStreams(2, 5s));
  runner->Stop();
  ASSERT_TRUE(runner->Wait());

  const std::vector<std::string> errors = sink_->Messages("Gateway communication error");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(FieldsOf(errors[0]),
            "{\"error\": \"rpc error: code = Unavailable desc = maintenance\"}");
  const std::vector<std::string> restarts = sink_->Messages("Restart");
  ASSERT_EQ(restarts.size(), 1u);
  EXPECT_NE(restarts[0].find("\twarn\t"), std::string::npos);
  // The back-off is logged in seconds, so 100 ms appears as 0.1, and the first restart is retry 1.
  EXPECT_EQ(FieldsOf(restarts[0]), "{\"backoff\": 0.1, \"retry\": 1}");
  // The same agent object serves both connections and gets a full Initialize and Close for each.
  EXPECT_EQ(agent_->Calls(),
            (std::vector<std::string>{"Initialize", "Close", "Initialize", "Close"}));
}

TEST_F(RunnerTest, StreamEndedNormallyCountsAsUnknownFailure) {
  auto runner = Start();
  ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  // An OK status is no error to gRPC, yet the runner did not ask for the end, so it has to report
  // a failure and reconnect.
  gateway_.EndStream(grpc::Status::OK);
  ASSERT_TRUE(gateway_.WaitForStreams(2, 5s));
  runner->Stop();
  ASSERT_TRUE(runner->Wait());
  const std::vector<std::string> errors = sink_->Messages("Gateway communication error");
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors[0].find("code = Unknown"), std::string::npos);
}

TEST_F(RunnerTest, StreamEndedNormallyDuringAHandlerCountsAsUnknownFailure) {
  HoldThingsUntilTheStreamEnds();
  auto runner = Start();
  ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  gateway::AgentCommand command;
  command.mutable_thing()->mutable_id()->set_thingid(7);
  ASSERT_TRUE(gateway_.Send(command));
  const bool handled = agent_->WaitForCall("Thing");
  // The stream is ended before handled is asserted, because a handler may be waiting for exactly
  // that; returning first would leave it blocked until its own limit.
  gateway_.EndStream(grpc::Status::OK);
  ASSERT_TRUE(handled);
  ASSERT_TRUE(gateway_.WaitForStreams(2, 5s));
  runner->Stop();
  ASSERT_TRUE(runner->Wait());
  const std::vector<std::string> errors = sink_->Messages("Gateway communication error");
  ASSERT_EQ(errors.size(), 1u);
  // The Ack goes out on a stream that has already ended. The reported error must be that end, not
  // the failed send.
  EXPECT_EQ(FieldsOf(errors[0]), "{\"error\": \"rpc error: code = Unknown desc = EOF\"}");
}

// Commands the gateway sent but the agent never read must not keep the stream from ending: the
// agent reconnects instead of waiting for ever on a stream the gateway has closed.
TEST_F(RunnerTest, StreamEndedWithCommandsUnreadStillReconnects) {
  HoldThingsUntilTheStreamEnds();
  auto runner = Start();
  ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  // The handler holds the first thing until the stream ends, so the later ones are still queued
  // when the gateway closes.
  for (const std::uint64_t thingId : {7u, 8u, 9u}) {
    gateway::AgentCommand command;
    command.mutable_thing()->mutable_id()->set_thingid(thingId);
    ASSERT_TRUE(gateway_.Send(command));
  }
  const bool handled = agent_->WaitForCall("Thing");
  gateway_.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "going away"));
  ASSERT_TRUE(handled);
  EXPECT_TRUE(gateway_.WaitForStreams(2, 5s));
  runner->Stop();
  ASSERT_TRUE(runner->Wait());
}

// Reuses the fixture's gateway and runner and adds the status code with which the gateway ends the
// stream.
class RefusalTest : public RunnerTest, public ::testing::WithParamInterface<grpc::StatusCode> {};

TEST_P(RefusalTest, RefusalEndsTheRunnerWithoutReconnecting) {
  auto runner = Start();
  ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  gateway_.EndStream(grpc::Status(GetParam(), "agent unknown"));
  // No Stop is called: the refusal alone has to make Run return.
  ASSERT_TRUE(runner->Wait());
  // The gRPC code survives into the returned error, so a caller can tell which refusal it was.
  EXPECT_EQ(StatusCodeOf(runner->Ended()), GetParam());
  EXPECT_EQ(gateway_.Streams(), 1);
  EXPECT_EQ(sink_->Count("Restart"), 0u);
  const std::vector<std::string> agentErrors = sink_->Messages("Agent error");
  ASSERT_EQ(agentErrors.size(), 1u);
  EXPECT_NE(agentErrors[0].find("desc = agent unknown"), std::string::npos);
  EXPECT_EQ(sink_->LastMessage(), "Exiting");
  // The agent had been initialized, so it is closed once even though the run ends in an error.
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Initialize", "Close"}));
}

// These codes end the run, in contrast to UNAVAILABLE, which leads to a restart.
INSTANTIATE_TEST_SUITE_P(Codes, RefusalTest,
                         ::testing::Values(grpc::StatusCode::NOT_FOUND,
                                           grpc::StatusCode::FAILED_PRECONDITION));

// Builds its own gateway because the expected credentials are given at construction. The agent's
// id matches and only the token differs, so the refusal is due to the token.
TEST(RunnerRefusalTest, WrongTokenIsRefusedByTheGateway) {
  gateway_sim::Options options;
  options.expectedId = "agent-1";
  options.expectedToken = "the-right-one";
  options.refusal = grpc::StatusCode::NOT_FOUND;
  GatewaySim gateway(options);
  const common::Result<int> port = gateway.Start("127.0.0.1:0");
  ASSERT_TRUE(port.ok());
  const auto sink = std::make_shared<LineSink>();
  const auto agent = std::make_shared<RecordingAgent>();
  RunnerThread runner(TestConfig(port.value()), TestOptions(sink), agent);
  ASSERT_TRUE(runner.Wait());
  EXPECT_EQ(StatusCodeOf(runner.Ended()), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(sink->Count("Agent error"), 1u);
  EXPECT_EQ(sink->Count("Restart"), 0u);
  EXPECT_EQ(gateway.Count(EventKind::Refused), 1u);
  // The gateway's own record of events must not show the token either, even for a refused call.
  for (const gateway_sim::Event& event : gateway.Events()) {
    EXPECT_EQ(event.json.find("secret-token"), std::string::npos) << event.json;
  }
}

TEST_F(RunnerTest, StopSignalWhileConnected) {
  RunnerOptions options = TestOptions(sink_);
  options.catchSignals = true;
  auto runner = Start(options);
  ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  // With no handler installed SIGTERM would kill the test process, so the signal is raised only
  // after an open stream shows that the run is under way.
  ASSERT_EQ(std::raise(SIGTERM), 0);
  ASSERT_TRUE(runner->Wait());
  EXPECT_FALSE(runner->Ended());
  EXPECT_EQ(sink_->Count("Gateway communication error"), 0u);
  EXPECT_EQ(agent_->CountCalls("Close"), 1u);
  EXPECT_EQ(sink_->LastMessage(), "Exiting");
}

TEST_F(RunnerTest, StopSignalDuringTheBackOff) {
  RunnerOptions options = TestOptions(sink_);
  options.catchSignals = true;
  options.initialInterval = 30s;  // the pause would outlast the test's guard
  options.maxInterval = 60s;
  auto runner = Start(options);
  ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  gateway_.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gone"));
  // The restart line is logged before the pause, so the signal meets a runner that is backing off
  // rather than connected.
  ASSERT_TRUE(sink_->WaitFor("Restart"));
  ASSERT_EQ(std::raise(SIGINT), 0);
  // The guard is far below the 30 s pause, so passing means that the signal cut the pause short.
  ASSERT_TRUE(runner->Wait(5s));
  EXPECT_FALSE(runner->Ended());
  EXPECT_EQ(gateway_.Streams(), 1);
  EXPECT_EQ(sink_->LastMessage(), "Exiting");
}

TEST_F(RunnerTest, MaxRetriesEndsTheRunner) {
  RunnerOptions options = TestOptions(sink_);
  options.maxRetries = 2;
  // Each connection must end within the wait then in force, or the count starts over.
  options.initialInterval = 500ms;
  options.maxInterval = 500ms;
  auto runner = Start(options);
  // Two retries allow three connections: the ends of streams 1 and 2 each lead to a restart, and
  // the end of stream 3 finds the limit used up.
  for (int stream = 1; stream <= 3; ++stream) {
    ASSERT_TRUE(gateway_.WaitForStreams(stream, 5s));
    gateway_.EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "flapping"));
  }
  ASSERT_TRUE(runner->Wait());
  // The comparison is with the error value, so callers can recognise this ending without parsing
  // the text.
  EXPECT_TRUE(runner->Ended().Is(common::ErrMaxRetries));
  EXPECT_EQ(sink_->Count("Restart"), 2u);
  const std::vector<std::string> agentErrors = sink_->Messages("Agent error");
  ASSERT_EQ(agentErrors.size(), 1u);
  EXPECT_EQ(FieldsOf(agentErrors[0]), "{\"error\": \"max retries reached\"}");
}

TEST_F(RunnerTest, FailedInitializeEndsTheRunner) {
  agent_->onInitialize = [] { return common::Error::New("no reader link"); };
  auto runner = Start();
  ASSERT_TRUE(runner->Wait());
  EXPECT_EQ(runner->Ended().Message(), "agent initialization failed, canceling");
  // Close is called even after Initialize has failed, so an agent must cope with being closed when
  // only partly set up.
  EXPECT_EQ(agent_->Calls(), (std::vector<std::string>{"Initialize", "Close"}));
  const std::vector<std::string> agentErrors = sink_->Messages("Agent error");
  ASSERT_EQ(agentErrors.size(), 1u);
  EXPECT_EQ(FieldsOf(agentErrors[0]), "{\"error\": \"agent initialization failed, canceling\"}");
  // Initialize comes before the stream, so a failure there means that the gateway never sees one.
  EXPECT_EQ(gateway_.Streams(), 0);
}

TEST_F(RunnerTest, FailedCloseIsOnlyLogged) {
  // The error from Close gets a log line of its own, with the agent's message as its error field.
  agent_->onClose = [] { return common::Error::New("reader busy"); };
  auto runner = Start();
  ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  runner->Stop();
  ASSERT_TRUE(runner->Wait());
  const std::vector<std::string> lines = sink_->Messages("Error closing the agent");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(FieldsOf(lines[0]), "{\"error\": \"reader busy\"}");
}

TEST_F(RunnerTest, UnexpectedFailureIsCaught) {
  // The exception is thrown on the runner's thread, where letting it escape would terminate the
  // process; it has to come back as the error from Run.
  agent_->onInitialize = []() -> common::Error { throw std::runtime_error("boom"); };
  auto runner = Start();
  ASSERT_TRUE(runner->Wait());
  EXPECT_EQ(runner->Ended().Message(), "Critical error: boom");
  EXPECT_EQ(sink_->Count("Critical error: boom"), 1u);
  // A critical error is logged under its own text, so the usual line for an agent error must not
  // appear as well.
  EXPECT_EQ(sink_->Count("Agent error"), 0u);
  EXPECT_EQ(sink_->LastMessage(), "Exiting");
}

// A failure of the agent's own machinery (a reader loop whose epoll failed) ends a connected
// agent as a critical error, whatever thread raised it.
TEST_F(RunnerTest, AnInternalFailureEndsTheRunnerAsACriticalError) {
  auto runner = Start();
  ASSERT_TRUE(gateway_.WaitForStreams(1, 5s));
  // The temporary thread is joined within the same statement, so the failure has been raised from
  // a foreign thread before the test starts waiting.
  std::jthread([] {
    common::RaiseInternalFailure(common::Error::New("reader loop: epoll_wait: bad file"));
  }).join();
  ASSERT_TRUE(runner->Wait());
  EXPECT_EQ(runner->Ended().Message(), "Critical error: reader loop: epoll_wait: bad file");
  EXPECT_EQ(sink_->Count("Critical error: reader loop: epoll_wait: bad file"), 1u);
  EXPECT_EQ(sink_->LastMessage(), "Exiting");
}

TEST_F(RunnerTest, MetadataThatCannotBeSentEndsTheRunnerWithoutLeakingIt) {
  common::Config config = TestConfig(port_);
  // A line break is not allowed in a metadata value, so the call cannot be made with this token.
  config.Token = "bad\ntoken";
  RunnerThread runner(config, TestOptions(sink_), agent_);
  ASSERT_TRUE(runner.Wait());
  EXPECT_TRUE(runner.Ended());
  const std::vector<std::string> agentErrors = sink_->Messages("Agent error");
  ASSERT_EQ(agentErrors.size(), 1u);
  // The error names the offending key in quotes, which are escaped again inside the JSON field,
  // hence the backslashes searched for here.
  EXPECT_NE(agentErrors[0].find("\\\"token\\\""), std::string::npos);
  // Part of the value is enough to look for, as the line break might be logged in escaped form.
  EXPECT_EQ(agentErrors[0].find("bad"), std::string::npos);
}

}  // namespace
}  // namespace rfid_agent::rpc::testing
