/*
 * Runs the agent end to end inside the test process, with simulators at both ends. SetUp starts
 * the reader, then the gateway, then the runner on its own thread, and returns once the gateway
 * sees a stream. Tests drive the agent by sending commands through the gateway and observe it
 * through the events the gateway recorded, which Published() renders as text. The waiting helpers
 * poll that rendered history, so expectations are written as exact strings or prefixes.
 */
#pragma once

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/erfid_agent.h"
#include "common/context.h"
#include "device/recording_service.h"
#include "gateway_sim/gateway_sim.h"
#include "gateway_sim/scenario.h"
#include "reader_sim/reader_sim.h"
#include "rfid/deadline.h"
#include "rpc/runner.h"

namespace rfid_agent::testing {

inline const std::string kTagEpc = "E2000017220B0123456789AB";

// The reader agent behind the real connection runner, between an in-process gateway and a
// simulated reader, both on 127.0.0.1.
class AgentFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // These deadlines are shared by the whole process, so they are set before the agent exists and
    // changed again in TearDown only after its thread has been joined.
    rfid::ReadDeadline = std::chrono::milliseconds(200);
    rfid::WriteDeadline = std::chrono::milliseconds(200);

    // Started first because the agent is built with the port the reader ends up on.
    reader_ = std::make_unique<reader_sim::ReaderSim>(ReaderOptions());
    ASSERT_FALSE(reader_->Start());

    // The id and token are the ones config hands to the runner below; change them together.
    gateway_ = std::make_unique<gateway_sim::GatewaySim>(
        gateway_sim::Options{.expectedId = "agent-1", .expectedToken = "token-1"});
    // Port 0 lets the system pick a free port; the one returned goes into config.Gateway.
    const auto port = gateway_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok());

    const common::Config config{.Id = "agent-1",
                                .Type = "tavu.rfid",
                                .Token = "token-1",
                                .Gateway = "127.0.0.1:" + std::to_string(*port)};
    rpc::RunnerOptions options;
    options.logSink = log_;
    options.catchSignals = false;
    std::tie(context_, stop_) = common::WithCancel(common::Context::Background());
    runner_ = rpc::NewClient(config, options);
    agent_ = agent::NewERFIDAgent("agent-1", reader_->Port());
    // Run occupies this thread until the connection work ends. The lambda takes no stop token, so
    // cancelling context_ through stop_ is what ends it.
    runnerThread_ = std::jthread([this] { static_cast<void>(runner_->Run(agent_, context_)); });
    ASSERT_TRUE(gateway_->WaitForStreams(1, std::chrono::milliseconds(900)));
  }

  void TearDown() override {
    // Cancel first: the assignment on the next line joins the old thread and would wait on a Run
    // nobody had told to end. The simulators stop last, so the agent has both peers until it is
    // finished.
    stop_();
    runnerThread_ = std::jthread();
    gateway_->Shutdown();
    reader_->Stop();
    rfid::ReadDeadline = std::chrono::milliseconds(500);
    rfid::WriteDeadline = std::chrono::milliseconds(500);
  }

  // The simulated reader: one tag, 50 reads a second.
  virtual reader_sim::Options ReaderOptions() {
    // SetUp calls this, not the constructor, so an override in a derived fixture takes effect.
    reader_sim::Options options;
    options.port = 0;
    options.tag_count = 0;
    options.epcs = {kTagEpc};
    options.rate = 50;
    return options;
  }

  // Sends one scenario step's command and waits for its acknowledgement.
  api::Ack Command(const std::string& step) {
    const auto parsed = gateway_sim::ParseStep(step);
    EXPECT_TRUE(parsed.ok()) << step;
    EXPECT_TRUE(gateway_->Send(parsed->command));
    EXPECT_TRUE(gateway_->WaitForAcks(std::chrono::milliseconds(900)));
    // The newest acknowledgement is taken as the answer to this step, so commands must be sent one
    // at a time.
    const auto acks = gateway_->Acks();
    return acks.empty() ? api::Ack() : acks.back();
  }

  // The thing, configured and (when asked) connected.
  void Register(bool connect) {
    // Thing, configuration and READY go out in this order before any connect. A failed ASSERT
    // leaves only this helper; a test that must not go on has to check HasFatalFailure() itself.
    ASSERT_EQ(Command(R"({"thing": 7})").status(), api::SUCCESS);
    ASSERT_EQ(Command(R"({"config": {"id": 7, "value": {"address": "127.0.0.1",
                 "power": {"tx": 26, "rx": 20}, "region": "europe"}}})")
                  .status(),
              api::SUCCESS);
    ASSERT_EQ(Command(R"({"state": "READY"})").status(), api::SUCCESS);
    if (connect) {
      ASSERT_EQ(Command(R"({"action": {"id": 7, "name": "connect"}})").status(), api::SUCCESS);
      // Reports travel on concurrent calls: wait until everything the connect sends has arrived,
      // so a test counting reports afterwards does not count a late one of the connect.
      ASSERT_TRUE(WaitPublished("mode=No scan|reader=Inactive"));
      ASSERT_TRUE(WaitPublished("state=online:Ready to scan"));
      ASSERT_TRUE(WaitPublished("response=connect:SUCCESS:<none>"));
    }
  }

  // What reached the gateway, each as a short text (see RecordingService), in arrival order.
  std::vector<std::string> Published() const {
    std::vector<std::string> out;
    for (const gateway_sim::Event& event : gateway_->Events()) {
      // An update becomes one text with its deltas joined in order: deltas mode and reader give
      // "mode=No scan|reader=Inactive", not two entries. Events of other kinds than the three
      // handled here are left out.
      if (const auto* update = event.As<gateway::Update>()) {
        std::string text;
        for (const gateway::Delta& delta : update->deltas()) {
          // The delta carries its value as serialized bytes, so a second parse is needed to reach
          // it.
          api::ValueUpdated value;
          value.ParseFromString(delta.value());
          if (!text.empty()) text += "|";
          text += delta.id().name() + "=" + RecordingService::Text(value.value());
        }
        out.push_back(text);
      } else if (const auto* trigger = event.As<gateway::Trigger>()) {
        api::ValueUpdated value;
        value.ParseFromString(trigger->value());
        const auto& fields = value.value().struct_value().fields();
        out.push_back("state=" + fields.at("status").string_value() + ":" +
                      fields.at("reason").string_value());
      } else if (const auto* response = event.As<gateway::ActionResponse>()) {
        api::ActionExecuted executed;
        executed.ParseFromString(response->actionexecuted());
        out.push_back("response=" + response->id().name() + ":" +
                      api::ResponseStatus_Name(executed.status()) + ":" +
                      (executed.has_output() ? RecordingService::Text(executed.output())
                                             : std::string("<none>")));
      }
    }
    return out;
  }

  // Counts from the start of the fixture, not from this call: to wait for a second identical
  // report, pass times = 2.
  bool WaitPublished(const std::string& text, std::size_t times = 1) {
    return WaitUntil([&] { return CountPublished(text) >= times; });
  }

  bool WaitPublishedStartingWith(const std::string& prefix) {
    return WaitUntil([&] {
      const auto published = Published();
      // rfind with position 0 can match only at the beginning, which makes it a prefix test.
      return std::any_of(published.begin(), published.end(),
                         [&](const std::string& text) { return text.rfind(prefix, 0) == 0; });
    });
  }

  template <typename Condition>
  bool WaitUntil(const Condition& done) {
    // Bounds the whole wait, not each round; a last round begun just before it can run up to 100
    // ms over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(900);
    while (std::chrono::steady_clock::now() < deadline) {
      // The exact count: the history the gateway keeps is bounded.
      const std::size_t seen = gateway_->Counts().all;
      if (done()) return true;
      // Because seen was read before done() ran, an event arriving in between is not missed: with
      // seen at 12 and event 13 arriving during the check, waiting for 13 is already satisfied.
      // The 100 ms limit also rechecks conditions that change without an event.
      gateway_->WaitForEvents(seen + 1, std::chrono::milliseconds(100));
    }
    return false;
  }

  std::size_t CountPublished(const std::string& text) const {
    const auto published = Published();
    // Whole texts are compared, so "mode=No scan" does not count an update that also carries a
    // reader delta.
    return static_cast<std::size_t>(std::count(published.begin(), published.end(), text));
  }

  // Owned by the logger too, so late lines after a test never reach a dead stream.
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log_ =
      std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(2000);
  std::unique_ptr<reader_sim::ReaderSim> reader_;
  std::unique_ptr<gateway_sim::GatewaySim> gateway_;
  common::ContextPtr context_;
  common::CancelFunc stop_;
  std::unique_ptr<rpc::Runnable> runner_;
  std::shared_ptr<agent::eRFIDAgent> agent_;
  // Declared last and so destroyed first: a thread still running is joined before the runner,
  // agent and context it uses are gone.
  std::jthread runnerThread_;
};

}  // namespace rfid_agent::testing
