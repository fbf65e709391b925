#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>

#include "device/device_fixture.h"
#include "device/reader_recovery.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;

TEST(ReconnectDelayTest, DoublesUpToTheLimitWithAFifthOfJitter) {
  const std::vector<std::pair<std::chrono::nanoseconds, std::chrono::nanoseconds>> steps = {
      {1s, 2s}, {16s, 32s}, {32s, 60s}, {40s, 60s}, {60s, 60s}};
  for (const auto& [delay, next] : steps) {
    EXPECT_EQ(device::NextReconnectDelay(delay, 60s), next) << delay.count();
  }
  std::mt19937_64 random(7);
  for (int i = 0; i < 200; ++i) {
    const std::chrono::nanoseconds jittered = device::Jittered(10s, random);
    EXPECT_GE(jittered, 8s);
    EXPECT_LE(jittered, 12s);
  }
}

// A connected reader whose link fails, with the configuration's "reconnect" set or not.
class ReaderRecoveryTest : public DeviceFixture {
 protected:
  void SetUp() override {
    DeviceFixture::SetUp();
    // A silent reader is noticed after three windows, each waiting this long for the stop.
    rfid::ReadDeadline = 100ms;
    device::ReconnectFirstDelay = 20ms;
    device::ReconnectDelayLimit = 80ms;
  }
  void TearDown() override {
    DeviceFixture::TearDown();
    device::ReconnectFirstDelay = 1s;
    device::ReconnectDelayLimit = 60s;
  }

  // Connected as the agent connects it, and scanning continuously in short windows.
  void ConnectAndScan(bool reconnect) { ConnectAndScan(*device_, *service_, kThingId, reconnect); }
  static void ConnectAndScan(device::eRfid& device, RecordingService& service,
                             std::uint64_t thingId, bool reconnect) {
    gateway::Config config = Configuration();
    config.mutable_id()->set_thingid(thingId);
    if (reconnect) (*config.mutable_value()->mutable_fields())["reconnect"].set_bool_value(true);
    ASSERT_TRUE(device.SaveConfiguration(config).ok());
    ASSERT_FALSE(device.Connect());
    device.EnableAutoReconnect(true);
    device.SetContinuous(true);
    device.SetDuration(50);
    device.SetInterval(20);
    ASSERT_FALSE(device.ScanStart());
    ASSERT_TRUE(WaitForTagList(service));
    service.Clear();
  }

  // A second reader's device on the same simulated reader, with "reconnect" set: its link fails
  // with the device's, and its attempts show how far the device's own back-off would have got.
  struct Witness {
    std::shared_ptr<RecordingService> service = std::make_shared<RecordingService>();
    std::shared_ptr<device::eRfid> device;
  };
  void StartWitness(Witness& witness) {
    constexpr std::uint64_t kWitnessId = kThingId + 1;
    witness.device = device::NewDevice(kWitnessId, context_, witness.service,
                                       rfid::LoopLease(loop_), sim_->Port());
    ConnectAndScan(*witness.device, *witness.service, kWitnessId, true);
  }

  bool WaitForTagList() { return WaitForTagList(*service_); }
  static bool WaitForTagList(RecordingService& service) {
    return service.WaitUntil(
        [](const std::vector<std::string>& events) {
          return std::any_of(events.begin(), events.end(), [](const std::string& event) {
            return event.rfind("scan=[", 0) == 0;
          });
        },
        900ms);
  }

  static bool HasState(const std::vector<std::string>& events, const std::string& prefix) {
    return std::any_of(events.begin(), events.end(),
                       [&prefix](const std::string& event) { return event.rfind(prefix, 0) == 0; });
  }
  bool WaitForState(const std::string& prefix) {
    return service_->WaitUntil(
        [&prefix](const std::vector<std::string>& events) { return HasState(events, prefix); },
        900ms);
  }

  // The simulated reader goes away; it comes back on the same port.
  void RestartSim() {
    reader_sim::Options options;
    options.port = port_;
    options.tag_count = 0;
    options.epcs = {kEpcA, kEpcB};
    sim_ = std::make_unique<reader_sim::ReaderSim>(options);
    ASSERT_FALSE(sim_->Start());
  }

  std::uint16_t port_ = 0;
};

TEST_F(ReaderRecoveryTest, AFailedLinkIsReconnectedAndTheScanResumes) {
  // How the link fails: the reader restarts, hangs with its port open, or drops a request.
  enum class Failure { Restarted, Hung, DroppedRequest };
  for (const Failure failure : {Failure::Restarted, Failure::Hung, Failure::DroppedRequest}) {
    SCOPED_TRACE(static_cast<int>(failure));
    ConnectAndScan(true);
    port_ = sim_->Port();
    switch (failure) {
      case Failure::Restarted:
        sim_->Stop();
        break;
      case Failure::Hung:
        sim_->SetFault(reader_sim::Fault::Hung);
        break;
      case Failure::DroppedRequest:
        sim_->SetFault(reader_sim::Fault::Drop);
        EXPECT_TRUE(device_->ReadTag(kEpcA).error());
        break;
    }
    ASSERT_TRUE(WaitForState("state=warning:Reader link lost: "))
        << ::testing::PrintToString(service_->Events());
    const std::vector<std::string> down = service_->Events();
    EXPECT_NE(std::find_if(down.begin(), down.end(),
                           [](const std::string& event) {
                             return event.find("; next attempt in ") != std::string::npos;
                           }),
              down.end());
    EXPECT_EQ(std::count_if(down.begin(), down.end(),
                            [](const std::string& e) { return e.rfind("state=error", 0) == 0; }),
              0);

    if (failure == Failure::Restarted) {
      RestartSim();
    } else {
      sim_->SetFault(reader_sim::Fault::None);
    }
    ASSERT_TRUE(service_->WaitFor("state=online:Ready to scan", 900ms))
        << ::testing::PrintToString(service_->Events());
    const std::vector<std::string> up = service_->Events();
    service_->Clear();
    EXPECT_TRUE(WaitForTagList()) << "the scan runs again" << ::testing::PrintToString(up)
                                  << ::testing::PrintToString(service_->Events());
    EXPECT_TRUE(device_->IsScanning());
    EXPECT_TRUE(device_->ScanStop());
    EXPECT_FALSE(device_->Disconnect());
  }
}

// The delays announced by the "warning" states recorded, in milliseconds, in order.
std::vector<int> AnnouncedDelays(const std::vector<std::string>& events) {
  const std::string kNext = "; next attempt in ";
  std::vector<int> delays;
  for (const std::string& event : events) {
    const std::size_t at = event.find(kNext);
    if (event.rfind("state=warning:", 0) != 0 || at == std::string::npos) continue;
    const std::string delay = event.substr(at + kNext.size());
    EXPECT_TRUE(delay.ends_with("ms")) << delay;
    delays.push_back(std::stoi(delay));
  }
  return delays;
}

// The reader takes every new link and drops it during the first window: each reconnect is
// followed by a longer wait, up to the limit. Once a window goes through, the link counts as
// back, and the next failure starts the back-off over.
TEST_F(ReaderRecoveryTest, BackOffGrowsUntilAWindowGoesThrough) {
  gateway::Config config = Configuration();
  (*config.mutable_value()->mutable_fields())["reconnect"].set_bool_value(true);
  ASSERT_TRUE(device_->SaveConfiguration(config).ok());
  ASSERT_FALSE(device_->Connect());
  device_->EnableAutoReconnect(true);
  device_->SetContinuous(true);
  // Long enough that the link is dropped well within the window (after the first tag).
  device_->SetDuration(200);
  device_->SetInterval(20);
  sim_->SetDropAfterTags(1);
  ASSERT_FALSE(device_->ScanStart());

  // Delays of 20 ms, 40 ms, then the 80 ms limit, each give or take a fifth.
  const auto reachedTheLimit = [](const std::vector<std::string>& events) {
    return AnnouncedDelays(events).size() >= 4;
  };
  ASSERT_TRUE(service_->WaitUntil(reachedTheLimit, 3000ms))
      << ::testing::PrintToString(service_->Events());
  const std::vector<int> delays = AnnouncedDelays(service_->Events());
  const std::pair<int, int> expected[] = {{16, 24}, {32, 48}, {64, 96}, {64, 96}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_GE(delays[i], expected[i].first) << i;
    EXPECT_LE(delays[i], expected[i].second) << i;
  }

  // A window goes through: its list holds more than the one tag a dropped link lets through,
  // and its idle time follows once the stop was answered.
  sim_->SetDropAfterTags(0);
  service_->Clear();
  const auto windowWentThrough = [](const std::vector<std::string>& events) {
    const auto fullList = std::find_if(events.begin(), events.end(), [](const std::string& e) {
      return e.rfind("scan=[", 0) == 0 && e.find(',') != std::string::npos;
    });
    return std::find(fullList, events.end(), "reader=Idle for 20ms") != events.end();
  };
  ASSERT_TRUE(service_->WaitUntil(windowWentThrough, 900ms))
      << ::testing::PrintToString(service_->Events());
  service_->Clear();
  sim_->SetDropAfterTags(1);
  ASSERT_TRUE(WaitForState("state=warning:Reader link lost: "));
  const std::vector<int> restarted = AnnouncedDelays(service_->Events());
  ASSERT_FALSE(restarted.empty());
  EXPECT_LE(restarted.front(), 24) << "the back-off starts over";
  EXPECT_FALSE(device_->Disconnect());
}

// Waits until the service has announced `count` attempts in all. Two devices whose back-off
// began together wait the same delays give or take a fifth, so while one makes three more
// attempts, the other, if it is still trying, makes at least one.
bool WaitForAttempts(RecordingService& service, std::size_t count) {
  return service.WaitUntil(
      [count](const std::vector<std::string>& events) {
        return AnnouncedDelays(events).size() >= count;
      },
      900ms);
}

TEST_F(ReaderRecoveryTest, WithoutTheKeyAFailedLinkStaysInError) {
  ConnectAndScan(false);
  Witness witness;
  StartWitness(witness);
  port_ = sim_->Port();
  sim_->Stop();
  ASSERT_TRUE(WaitForState("state=error:"));
  // Back-off periods pass, as the witness's attempts show, and the reader comes back: nobody
  // comes back for it but the witness.
  ASSERT_TRUE(WaitForAttempts(*witness.service, 3));
  RestartSim();
  ASSERT_TRUE(witness.service->WaitFor("state=online:Ready to scan", 900ms));
  EXPECT_FALSE(HasState(service_->Events(), "state=warning"));
  EXPECT_EQ(sim_->Connections(), 1);
  EXPECT_FALSE(device_->IsScanning());
}

TEST_F(ReaderRecoveryTest, DisconnectDuringTheBackOffEndsTheAttempts) {
  ConnectAndScan(true);
  Witness witness;
  StartWitness(witness);
  port_ = sim_->Port();
  sim_->Stop();
  ASSERT_TRUE(WaitForState("state=warning:Reader link lost: "));
  auto disconnected = std::async(std::launch::async, [this] { return device_->Disconnect(); });
  ASSERT_EQ(disconnected.wait_for(900ms), std::future_status::ready);
  EXPECT_FALSE(disconnected.get());
  service_->Clear();
  // The witness, whose back-off began with the device's, makes three more attempts, and the
  // reader comes back: the device makes none.
  ASSERT_TRUE(
      WaitForAttempts(*witness.service, AnnouncedDelays(witness.service->Events()).size() + 3));
  RestartSim();
  ASSERT_TRUE(witness.service->WaitFor("state=online:Ready to scan", 900ms));
  EXPECT_FALSE(HasState(service_->Events(), "state="))
      << ::testing::PrintToString(service_->Events());
  EXPECT_EQ(sim_->Connections(), 1);
}

}  // namespace
}  // namespace rfid_agent::testing
