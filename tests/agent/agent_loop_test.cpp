// The agent's reader loops live for one gateway connection: Close ends the runs on them, then
// stops and joins them. Driven through the agent's handlers, without a gateway.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/erfid_agent.h"
#include "common/context.h"
#include "device/recording_service.h"
#include "protoutils/struct_builder.h"
#include "reader_sim/reader_sim.h"
#include "rfid/deadline.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kThings = 3;
const std::string kReading = "reader=Reading for 5s";
const std::string kNoScan = "mode=No scan|reader=Inactive";

std::size_t ProcessThreads() {
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++threads;
  return threads;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 900ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::size_t Count(const std::vector<std::string>& events, const std::string& text) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), text));
}

class AgentLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rfid::ReadDeadline = 200ms;
    rfid::WriteDeadline = 200ms;
    reader_sim::Options options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.tag_count = 0;
    options.epcs = {"E2000017220B0123456789AB"};
    options.rate = 50;
    sim_ = std::make_unique<reader_sim::ReaderSim>(options);
    ASSERT_FALSE(sim_->Start());
    agent_ = agent::NewERFIDAgent("agent-1", sim_->Port());
  }

  void TearDown() override {
    agent_.reset();
    sim_->Stop();
    rfid::ReadDeadline = 500ms;
    rfid::WriteDeadline = 500ms;
  }

  // A connection's start: every thing connected and reading in a long window.
  void ConnectAndScan() {
    service_ = std::make_shared<RecordingService>();
    ASSERT_FALSE(agent_->Initialize(common::Context::Background(), service_));
    for (std::uint64_t thing = 1; thing <= kThings; ++thing) {
      gateway::Thing registered;
      registered.mutable_id()->set_thingid(thing);
      ASSERT_FALSE(agent_->HandleThing(registered));
      gateway::Config config;
      config.mutable_id()->set_thingid(thing);
      *config.mutable_value() =
          *protoutils::StructBuilder()
               .AddKeyValue("address", "127.0.0.1")
               .AddKeyValue(
                   "power",
                   protoutils::StructBuilder().AddKeyValue("tx", 26).AddKeyValue("rx", 20).Get())
               .AddKeyValue("region", "Europe")
               .Get();
      ASSERT_FALSE(agent_->HandleConfiguration(config));
      ASSERT_FALSE(agent_->HandleAction(ActionOf(thing, "connect", nullptr)));
      const auto input = protoutils::StructBuilder()
                             .AddKeyValue("active_time", 5000)
                             .AddKeyValue("idle_time", 0)
                             .Get();
      ASSERT_FALSE(agent_->HandleAction(ActionOf(thing, "continuous_scan", input.get())));
    }
    ASSERT_TRUE(service_->WaitUntil(
        [](const std::vector<std::string>& events) { return Count(events, kReading) == kThings; },
        900ms));
  }

  static gateway::Action ActionOf(std::uint64_t thing, const std::string& name,
                                  const google::protobuf::Struct* input) {
    gateway::Action action;
    action.mutable_id()->set_thingid(thing);
    action.mutable_id()->set_name(name);
    if (input != nullptr)
      *action.mutable_request()->mutable_input()->mutable_struct_value() = *input;
    return action;
  }

  std::unique_ptr<reader_sim::ReaderSim> sim_;
  std::shared_ptr<agent::eRFIDAgent> agent_;
  std::shared_ptr<RecordingService> service_;
};

// With every thing in the middle of a window, Close ends each run (its end reported), then the
// loops: no thread of the connection is left, a new connection gets loops of its own, and a
// post to a stopped loop from another thread is dropped at once, its captures released.
TEST_F(AgentLoopTest, CloseJoinsTheLoopsAfterTheirRunsAndALatePostIsDropped) {
  // A first connection starts what the process starts only once (the report thread).
  ConnectAndScan();
  ASSERT_FALSE(agent_->Close());
  ASSERT_TRUE(sim_->WaitForNoConnections(900ms));
  const std::size_t before = ProcessThreads();

  ConnectAndScan();
  const std::shared_ptr<rfid::ReaderLoops> loops = agent_->CurrentReaderLoops();
  ASSERT_NE(loops, nullptr);
  // Posts racing the stop, to every loop: each either runs on its loop or is dropped, never lost
  // in between.
  const auto witness = std::make_shared<int>(0);
  std::atomic<int> ran{0};
  std::jthread poster([&](const std::stop_token& stop) {
    for (std::size_t next = 0; !stop.stop_requested(); ++next) {
      loops->Loop(next % loops->Size())->Post([witness, &ran] { ++ran; });
      std::this_thread::sleep_for(100us);
    }
  });
  const std::size_t reported = service_->Events().size();
  ASSERT_FALSE(agent_->Close());
  poster.request_stop();
  poster.join();
  EXPECT_EQ(agent_->CurrentReaderLoops(), nullptr);
  const auto events = service_->Events();
  EXPECT_EQ(Count({events.begin() + static_cast<std::ptrdiff_t>(reported), events.end()}, kNoScan),
            kThings);
  EXPECT_EQ(witness.use_count(), 1) << "tasks held after the stop";

  const int ranAtStop = ran.load();
  std::jthread late([&] {
    for (std::size_t i = 0; i < loops->Size(); ++i)
      loops->Loop(i)->Post([witness, &ran] { ++ran; });
  });
  late.join();
  EXPECT_EQ(witness.use_count(), 1);
  EXPECT_EQ(ran.load(), ranAtStop);

  ASSERT_TRUE(sim_->WaitForNoConnections(900ms));
  EXPECT_TRUE(WaitUntil([&] { return ProcessThreads() <= before; }))
      << "threads before " << before << ", after " << ProcessThreads();
}

// Things are spread over the connection's loops as they arrive, and a deleted thing gives its
// place back: the next one takes it.
TEST_F(AgentLoopTest, ThingsAreSpreadOverTheLoopsAndADeletedOneFreesItsPlace) {
  ConnectAndScan();
  const std::shared_ptr<rfid::ReaderLoops> loops = agent_->CurrentReaderLoops();
  ASSERT_NE(loops, nullptr);
  ASSERT_EQ(loops->Size(), rfid::ReaderLoopCount());
  const auto placed = [&] {
    std::vector<std::size_t> devices;
    for (std::size_t i = 0; i < loops->Size(); ++i)
      devices.push_back(loops->Devices(i));
    return devices;
  };
  std::vector<std::size_t> expected(loops->Size(), 0);
  for (std::size_t thing = 0; thing < kThings; ++thing)
    ++expected[thing % loops->Size()];
  EXPECT_EQ(placed(), expected);

  // The second thing's loop is the least loaded once it has gone, whatever the count of loops.
  gateway::Delete deletion;
  deletion.mutable_id()->set_thingid(2);
  ASSERT_FALSE(agent_->HandleDelete(deletion));
  std::vector<std::size_t> freed = expected;
  --freed[1 % loops->Size()];
  EXPECT_TRUE(WaitUntil([&] { return placed() == freed; }));
  gateway::Thing added;
  added.mutable_id()->set_thingid(kThings + 1);
  ASSERT_FALSE(agent_->HandleThing(added));
  EXPECT_EQ(placed(), expected);
  ASSERT_FALSE(agent_->Close());
}

}  // namespace
}  // namespace rfid_agent::testing
