#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string_view>
#include <thread>
#include <vector>

#include "device/device_fixture.h"
#include "metrics/metrics.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;
using rfid::protocol::Command;

// Threads of this process right now.
std::size_t ProcessThreads() {
  std::size_t threads = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++threads;
  return threads;
}

// Entries of the last "scan" list recorded; 0 when there was none.
std::size_t LastListSize(const std::vector<std::string>& events) {
  for (auto event = events.rbegin(); event != events.rend(); ++event) {
    if (event->rfind("scan=[", 0) != 0) continue;
    if (*event == "scan=[]") return 0;
    return static_cast<std::size_t>(std::count(event->begin(), event->end(), ',')) + 1;
  }
  return 0;
}

class ScanLoopTest : public DeviceFixture {};

// Scanning readers share the agent's threads: starting scans on many readers adds none per
// reader (the simulated readers' own threads exist from their connections on).
TEST_F(ScanLoopTest, ManyScanningReadersAddNoThreadsPerReader) {
  constexpr int kReaders = 12;
  std::vector<std::shared_ptr<RecordingService>> services;
  std::vector<std::shared_ptr<device::eRfid>> devices;
  for (int i = 0; i < kReaders; ++i) {
    services.push_back(std::make_shared<RecordingService>());
    devices.push_back(device::NewDevice(kThingId + 1 + static_cast<std::uint64_t>(i), context_,
                                        services.back(), rfid::LoopLease(loop_), sim_->Port()));
    ASSERT_TRUE(devices.back()->SaveConfiguration(Configuration()).ok());
    ASSERT_FALSE(devices.back()->Connect());
    devices.back()->SetContinuous(true);
    devices.back()->SetDuration(5000);
  }
  // One scan first, so that whatever the engine shares is already running.
  ASSERT_FALSE(devices.front()->ScanStart());
  ASSERT_TRUE(services.front()->WaitFor("reader=Reading for 5s", 900ms));
  const std::size_t before = ProcessThreads();
  for (int i = 1; i < kReaders; ++i)
    ASSERT_FALSE(devices[static_cast<std::size_t>(i)]->ScanStart());
  for (const auto& service : services)
    ASSERT_TRUE(service->WaitFor("reader=Reading for 5s", 900ms));
  const std::size_t during = ProcessThreads();
  for (const auto& device : devices)
    EXPECT_TRUE(device->ScanStop());
  EXPECT_LE(during, before + 1) << "threads before " << before << ", during " << during;
  for (const auto& service : services)
    EXPECT_EQ(service->Events().back(), kNoScan);
}

// Readers placed on different loops of a set start and stop their scans at the same time, each
// from a thread of its own, round after round: every run reports its window and its end, and
// closing the devices, then the set, leaves no run behind.
TEST_F(ScanLoopTest, ReadersOnDifferentLoopsStartAndStopTheirScansTogether) {
  constexpr std::size_t kReaders = 6;
  constexpr int kRounds = 3;
  rfid::ReaderLoops loops(3);
  std::vector<std::shared_ptr<RecordingService>> services;
  std::vector<std::shared_ptr<device::eRfid>> devices;
  for (std::size_t i = 0; i < kReaders; ++i) {
    services.push_back(std::make_shared<RecordingService>());
    devices.push_back(device::NewDevice(kThingId + 1 + i, context_, services.back(), loops.Place(),
                                        sim_->Port()));
    ASSERT_TRUE(devices.back()->SaveConfiguration(Configuration()).ok());
    ASSERT_FALSE(devices.back()->Connect());
    devices.back()->SetContinuous(true);
    devices.back()->SetDuration(5000);
  }
  for (std::size_t i = 0; i < loops.Size(); ++i)
    EXPECT_EQ(loops.Devices(i), kReaders / loops.Size());
  std::atomic<int> failed{0};
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < kReaders; ++i) {
      threads.emplace_back([&, i] {
        for (int round = 1; round <= kRounds; ++round) {
          services[i]->Clear();
          if (devices[i]->ScanStart()) ++failed;
          if (!services[i]->WaitFor("reader=Reading for 5s", 900ms)) ++failed;
          if (!devices[i]->ScanStop()) ++failed;
          const auto events = services[i]->Events();
          if (events.empty() || events.back() != kNoScan) ++failed;
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  for (const auto& device : devices)
    EXPECT_FALSE(device->Close());
  devices.clear();
  for (std::size_t i = 0; i < loops.Size(); ++i)
    EXPECT_EQ(loops.Devices(i), 0u) << "loop " << i + 1;
  loops.Stop();
}

// A stop in the middle of a window at link speed: every tag the reader sent before it answered
// the stop is either in the window's last list or counted as dropped.
TEST_F(ScanLoopTest, EveryReadBeforeTheStopsAnswerIsListedOrCounted) {
  // The answer comes after megabytes of backlog, which a sanitized build reads slowly: the stop
  // gets the agent's own deadline, not the fixture's short one.
  rfid::ReadDeadline = std::chrono::seconds(3);
  sim_->Stop();
  StartSim(0);
  device_ = device::NewDevice(kThingId, context_, service_, rfid::LoopLease(loop_), sim_->Port());
  // Paced, so that the recorded lists stay few: the window's last list holds every read anyway.
  gateway::Config config = Configuration();
  (*config.mutable_value()->mutable_fields())["report_interval"].set_number_value(100);
  ASSERT_TRUE(device_->SaveConfiguration(config).ok());
  ASSERT_FALSE(device_->Connect());
  service_->Clear();
  const std::uint64_t droppedBefore = metrics::Agent().tagsDropped.Value();
  device_->SetContinuous(true);
  device_->SetDuration(5000);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(service_->WaitUntil(
      [](const std::vector<std::string>& events) { return LastListSize(events) > 0; }, 900ms));
  EXPECT_TRUE(device_->ScanStop());
  const auto events = service_->Events();
  ASSERT_EQ(events.back(), kNoScan);
  const std::uint64_t dropped = metrics::Agent().tagsDropped.Value() - droppedBefore;
  EXPECT_EQ(LastListSize(events) + dropped, sim_->TagsSent());
  EXPECT_TRUE(sim_->WaitForRequests(Command::SearchStop, 1, 900ms));
}

// Closing a device whose reader has stopped answering ends the run without waiting for an
// answer that never comes.
TEST_F(ScanLoopTest, CloseDuringAStopThatIsNeverAnsweredEndsTheRun) {
  rfid::ReadDeadline = std::chrono::seconds(30);
  ConnectDevice();
  device_->SetContinuous(true);
  device_->SetDuration(100);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor("reader=Reading for 100ms"));
  sim_->SetFault(reader_sim::Fault::Silent);
  ASSERT_TRUE(sim_->WaitForRequests(Command::SearchStop, 1, 900ms));
  EXPECT_FALSE(device_->Close());
  EXPECT_FALSE(device_->IsScanning());
  EXPECT_EQ(service_->Events().back(), kNoScan);
}

// A reader that misses the first stops while it streams hears one of the repeats that answer
// its tags: the run says it has ended only once the reader has taken a stop, not after a
// failed stop while the tags still come.
TEST_F(ScanLoopTest, AStopTheReaderMissedIsRepeatedUntilItIsHeard) {
  rfid::ReadDeadline = std::chrono::seconds(3);
  sim_->SetIgnoredStops(2);
  ConnectDevice();
  device_->SetDuration(100);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor(kNoScan));
  const auto requests = sim_->Requests();
  EXPECT_GE(std::count(requests.begin(), requests.end(), Command::SearchStop), 3);
  for (const std::string& event : service_->Events())
    EXPECT_EQ(event.find("error"), std::string::npos) << event;
}

}  // namespace
}  // namespace rfid_agent::testing
