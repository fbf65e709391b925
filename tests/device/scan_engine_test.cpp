#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <regex>
#include <sstream>
#include <string_view>
#include <thread>

#include "common/log.h"
#include "device/device_fixture.h"
#include "device/reader_loop.h"
#include "device/scan_mode.h"
#include "metrics/metrics.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;
using reader_sim::Fault;
using rfid::protocol::Command;

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::size_t Count(const std::vector<std::string>& events, const std::string& event) {
  return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
}

// Whether a connection attempt to the port is waiting for its answer (SYN sent), as the
// kernel lists it in /proc/net/tcp.
bool ConnectAttemptPending(std::uint16_t port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot;
    std::string local;
    std::string remote;
    std::string state;
    fields >> slot >> local >> remote >> state;
    const std::size_t colon = remote.find(':');
    constexpr std::string_view kSynSent = "02";
    if (colon != std::string::npos && state == kSynSent &&
        std::stoul(remote.substr(colon + 1), nullptr, 16) == port) {
      return true;
    }
  }
  return false;
}

bool WaitForConnectAttempt(std::uint16_t port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ConnectAttemptPending(port)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class ScanEngineTest : public DeviceFixture {};

TEST_F(ScanEngineTest, SingleScanPublishesEachTagThenEndsByItself) {
  ConnectDevice();
  device_->SetDuration(300);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor(kNoScan));
  EXPECT_FALSE(device_->IsScanning());

  const auto events = service_->Events();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events[0], "scan=null");
  EXPECT_EQ(events[1], "reader=Reading for 300ms");
  // The tags stream A, B, A, ...: every update carries the whole window so far.
  EXPECT_EQ(events[2], "scan=[" + kEpcA + "]");
  EXPECT_EQ(events[3], "scan=[" + kEpcA + "," + kEpcB + "]");
  EXPECT_EQ(events.back(), kNoScan);
  EXPECT_EQ(Count(events, kNoScan), 1u);
  // The EPC holding 0xE0 bytes made it through the link.
  EXPECT_NE(std::find(events.begin(), events.end(), "scan=[" + kEpcA + "," + kEpcB + "]"),
            events.end());
}

TEST_F(ScanEngineTest, ZeroWindowStillStartsAndStopsTheReader) {
  ConnectDevice();
  sim_->ClearRequests();
  device_->SetDuration(0);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor(kNoScan));
  EXPECT_EQ(service_->Events(),
            (std::vector<std::string>{"scan=null", "reader=Reading for 0s", kNoScan}));
  const auto requests = sim_->Requests();
  EXPECT_NE(std::find(requests.begin(), requests.end(), Command::SearchContinuous), requests.end());
  EXPECT_NE(std::find(requests.begin(), requests.end(), Command::SearchStop), requests.end());
}

TEST_F(ScanEngineTest, ContinuousScanRepeatsWindowsUntilStopped) {
  ConnectDevice();
  device_->SetContinuous(true);
  device_->SetDuration(150);
  device_->SetInterval(50);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(service_->WaitUntil(
      [](const std::vector<std::string>& events) {
        return Count(events, "reader=Reading for 150ms") >= 2;
      },
      900ms));
  EXPECT_TRUE(device_->IsScanning());
  EXPECT_TRUE(device_->ScanStop());
  EXPECT_FALSE(device_->IsScanning());

  const auto events = service_->Events();
  EXPECT_EQ(events.back(), kNoScan);
  EXPECT_NE(std::find(events.begin(), events.end(), "reader=Idle for 50ms"), events.end());

  // Nothing left to stop: no wait, nothing published.
  service_->Clear();
  EXPECT_FALSE(device_->ScanStop());
  EXPECT_TRUE(service_->Events().empty());
}

TEST_F(ScanEngineTest, NextWindowWaitsUntilTheLastOneIsListedAndListsNeverMix) {
  sim_->Stop();
  StartSim(200);
  device_ = device::NewDevice(kThingId, context_, service_, rfid::LoopLease(loop_), sim_->Port());
  ConnectDevice();
  const std::size_t connectAnswers = AnsweredRequests(sim_->Requests());
  sim_->ClearRequests();
  device_->SetContinuous(true);
  device_->SetDuration(150);
  device_->SetInterval(10);
  // The gateway falls behind: the first window ends, but the next one must not open while the
  // gateway has not answered the first one's last list.
  service_->HoldScanUpdates(true);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(sim_->WaitForRequests(Command::SearchStop, 1, 900ms));
  // Where the next window would open: the run has read the stop's answer and its idle time is
  // over. A search it had asked for by then would reach the reader at once.
  ASSERT_TRUE(sim_->WaitForAnswers(connectAnswers + AnsweredRequests(sim_->Requests()), 900ms));
  ASSERT_TRUE(WaitForReaderLoop(*loop_, 10ms, 900ms));
  EXPECT_FALSE(sim_->WaitForRequests(Command::SearchContinuous, 2, 200ms));
  service_->HoldScanUpdates(false);
  ASSERT_TRUE(service_->WaitUntil(
      [](const std::vector<std::string>& events) {
        return Count(events, "reader=Reading for 150ms") >= 3;
      },
      900ms));
  EXPECT_TRUE(device_->ScanStop());

  // Within a window every list extends the one before; each window starts a list of its own.
  std::vector<std::string> previous;
  std::size_t windowsWithTags = 0;
  for (const std::string& event : service_->Events()) {
    if (event == "reader=Reading for 150ms") {
      previous.clear();
      continue;
    }
    if (!StartsWith(event, "scan=[")) continue;
    const std::vector<std::string> list = RecordingService::ScanLists({event}).front();
    if (previous.empty()) ++windowsWithTags;
    ASSERT_GT(list.size(), previous.size()) << event;
    EXPECT_TRUE(std::equal(previous.begin(), previous.end(), list.begin())) << event;
    previous = list;
  }
  EXPECT_GE(windowsWithTags, 2u);
}

TEST_F(ScanEngineTest, FullTagQueueDropsTagsWithOneWarningPerBurst) {
  sim_->Stop();
  StartSim(0);  // as fast as the link takes
  device_ = device::NewDevice(kThingId, context_, service_, rfid::LoopLease(loop_), sim_->Port());
  ConnectDevice();
  service_->HoldScanUpdates(true);  // the gateway answers no list
  device_->SetDuration(5000);
  ASSERT_FALSE(device_->ScanStart());
  const auto warnings = [](const std::vector<std::string>& events) {
    return std::count_if(events.begin(), events.end(), [](const std::string& event) {
      return StartsWith(event, "reader=Warning: Tags buffer full discarting tag EPC ");
    });
  };
  const bool warned = service_->WaitUntil(
      [&](const std::vector<std::string>& events) { return warnings(events) > 0; }, 900ms);
  // Thousands more tags arrive while the queue stays full; they add no warning of their own.
  const std::uint64_t sentAtWarning = sim_->TagsSent();
  const bool moreDropped = service_->WaitUntil(
      [&](const std::vector<std::string>&) { return sim_->TagsSent() > sentAtWarning + 5000; },
      900ms);
  const auto events = service_->Events();
  service_->HoldScanUpdates(false);
  EXPECT_TRUE(warned) << ::testing::PrintToString(events) << sim_->TagsSent();
  EXPECT_TRUE(moreDropped);
  // A burst ends when the gateway catches up: once at most here, should the first list's answer
  // come just after the first drop.
  EXPECT_LE(warnings(events), 2);
  EXPECT_TRUE(device_->ScanStop());
}

// A window's list stops at the list's capacity: the rest of the window's reads are dropped with
// one warning, the window runs its course, and the next window starts a list of its own.
TEST_F(ScanEngineTest, AFullListDropsTheRestOfItsWindowWithOneWarning) {
  const auto logged = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  common::CreateLogger({.Token = "token", .Gateway = "127.0.0.1:9090"}, logged);
  constexpr std::size_t kListed = 3;
  constexpr std::size_t kEpcEntry = 4 + 24;  // an EPC in wire form
  sim_->Stop();
  StartSim(200);  // 20 reads a window
  device_ = device::NewDevice(kThingId, context_, service_, rfid::LoopLease(loop_), sim_->Port(),
                              kListed * kEpcEntry);
  ConnectDevice();
  const std::uint64_t droppedBefore = metrics::Agent().tagsDropped.Value();
  device_->SetContinuous(true);
  device_->SetDuration(100);
  device_->SetInterval(10);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(service_->WaitUntil(
      [](const std::vector<std::string>& events) {
        return Count(events, "reader=Reading for 100ms") >= 3;
      },
      900ms));
  EXPECT_TRUE(device_->ScanStop());

  const auto events = service_->Events();
  // The lists of each window, the window cut short by the stop last.
  std::vector<std::vector<std::vector<std::string>>> windows;
  std::size_t warnings = 0;
  for (const std::string& event : events) {
    if (event == "reader=Reading for 100ms") windows.emplace_back();
    if (StartsWith(event, "reader=Warning: Tags buffer full discarting tag EPC ")) ++warnings;
    if (StartsWith(event, "scan=[") && !windows.empty())
      windows.back().push_back(RecordingService::ScanLists({event})[0]);
  }
  ASSERT_GE(windows.size(), 3u);
  for (std::size_t i = 0; i < windows.size(); ++i) {
    SCOPED_TRACE("window " + std::to_string(i + 1));
    for (const auto& list : windows[i])
      EXPECT_LE(list.size(), kListed);
    if (i + 1 == windows.size()) break;
    // A full list of its own, though the window before ended full.
    ASSERT_FALSE(windows[i].empty());
    EXPECT_EQ(windows[i].back().size(), kListed);
  }
  // One warning per full window, not one per dropped read.
  EXPECT_GE(warnings, windows.size() - 1) << ::testing::PrintToString(events);
  EXPECT_LE(warnings, windows.size());

  std::size_t bufferFull = 0;
  std::size_t burstsEnded = 0;
  for (const std::string& line : logged->last_formatted()) {
    if (line.find("\twarn\tTags buffer full\t{\"discarding tag\": \"") != std::string::npos) {
      ++bufferFull;
    }
    if (line.find("\twarn\tTags dropped while the buffer was full\t") != std::string::npos) {
      ++burstsEnded;
    }
  }
  EXPECT_EQ(bufferFull, warnings);
  EXPECT_EQ(burstsEnded, warnings) << "each burst ends with its window";
  EXPECT_GE(metrics::Agent().tagsDropped.Value() - droppedBefore, warnings);
}

// Reads whose list the gateway never took (its call failed, as when the connection ends at a
// stop) are counted and logged, each once, instead of vanishing without a word.
TEST_F(ScanEngineTest, ReadsWhoseListFailedAreCountedAndLogged) {
  const auto logged = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
  common::CreateLogger({.Token = "token", .Gateway = "127.0.0.1:9090"}, logged);
  ConnectDevice();
  const std::uint64_t before = metrics::Agent().tagsUndelivered.Value();
  service_->FailScanUpdates(true);
  device_->SetDuration(200);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor(kNoScan));
  const std::vector<std::vector<std::string>> lists =
      RecordingService::ScanLists(service_->Events());
  ASSERT_FALSE(lists.empty());
  const std::size_t listed = lists.back().size();
  ASSERT_GT(listed, 0u);
  EXPECT_EQ(metrics::Agent().tagsUndelivered.Value() - before, listed);
  std::size_t logged_reads = 0;
  const std::regex line(
      R"(\twarn\tTag reads not delivered to the gateway\t\{"thing-id": 7, "reads": (\d+)\})");
  for (const std::string& text : logged->last_formatted()) {
    std::smatch reads;
    if (std::regex_search(text, reads, line)) logged_reads += std::stoul(reads[1].str());
  }
  EXPECT_EQ(logged_reads, listed);
}

TEST_F(ScanEngineTest, LinkFailureReportsAnErrorAndEndsTheRun) {
  ConnectDevice();
  sim_->SetFault(Fault::Reset);
  device_->SetDuration(2000);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor(kNoScan));
  EXPECT_FALSE(device_->IsScanning());
  const auto events = service_->Events();
  const auto state = std::find_if(events.begin(), events.end(), [](const std::string& event) {
    return StartsWith(event, "state=error:");
  });
  ASSERT_NE(state, events.end());
  EXPECT_GT(state->size(), std::string("state=error:").size());
  EXPECT_EQ(Count(events, "reader=Unexpected error (see thing state)"), 1u);

  // A new run after reconnecting works normally.
  sim_->SetFault(Fault::None);
  ASSERT_FALSE(device_->Connect());
  service_->Clear();
  device_->SetDuration(100);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor(kNoScan));
  EXPECT_EQ(service_->Events().front(), "scan=null");
}

TEST_F(ScanEngineTest, RefusedStopOfAReachableReaderIsNotReported) {
  ConnectDevice();
  device_->SetDuration(150);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor("reader=Reading for 150ms"));
  sim_->SetFault(Fault::Busy);  // the stop after the window is answered "busy"
  ASSERT_TRUE(WaitFor(kNoScan));
  for (const std::string& event : service_->Events())
    EXPECT_FALSE(StartsWith(event, "state="));
}

TEST_F(ScanEngineTest, UnreachableReaderAfterAWindowSetsTheErrorState) {
  ConnectDevice();
  device_->SetContinuous(true);
  device_->SetDuration(150);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor("reader=Reading for 150ms"));
  sim_->Stop();
  ASSERT_TRUE(WaitFor(kNoScan));
  EXPECT_FALSE(device_->IsScanning());
  const auto events = service_->Events();
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& event) {
    return StartsWith(event, "state=error:");
  }));
}

// The reader stops answering and its address drops connection attempts, so the probe after
// the unanswered stop would wait out its whole connect time-out: whatever ends the run cuts it
// short, and a probe cut short reports nothing.
TEST_F(ScanEngineTest, EndingTheRunCutsTheProbeOfADeadAddressShort) {
  const struct {
    const char* name;
    std::function<void(device::eRfid&)> end;
  } ends[] = {
      {"stop", [](device::eRfid& device) { device.ScanStop(); }},
      {"disconnect", [](device::eRfid& device) { (void)device.Disconnect(); }},
      {"close", [](device::eRfid& device) { (void)device.Close(); }},
  };
  for (const auto& end : ends) {
    SCOPED_TRACE(end.name);
    StartSim();
    device_ = device::NewDevice(kThingId, context_, service_, rfid::LoopLease(loop_), sim_->Port());
    ConnectDevice();
    device_->SetContinuous(true);
    device_->SetDuration(100);
    ASSERT_FALSE(device_->ScanStart());
    ASSERT_TRUE(WaitFor("reader=Reading for 100ms"));
    ASSERT_FALSE(sim_->IgnoreConnectionAttempts());
    sim_->SetFault(Fault::Hung);
    ASSERT_TRUE(WaitForConnectAttempt(sim_->Port(), 900ms)) << "the probe";

    auto ended = std::async(std::launch::async, [&] { end.end(*device_); });
    ASSERT_EQ(ended.wait_for(900ms), std::future_status::ready);
    EXPECT_FALSE(device_->IsScanning());
    for (const std::string& event : service_->Events())
      EXPECT_FALSE(StartsWith(event, "state=")) << event;
    device_.reset();
    sim_->Stop();
    service_->Clear();
  }
}

TEST_F(ScanEngineTest, StopRacingARunThatEndsByItself) {
  ConnectDevice();
  device_->SetDuration(20);
  for (int round = 0; round < 10; ++round) {
    ASSERT_FALSE(device_->ScanStart());
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    device_->ScanStop();
    EXPECT_FALSE(device_->IsScanning());
  }
  // Every run ended with exactly one clean-up, each published before its stop returned.
  EXPECT_EQ(Count(service_->Events(), kNoScan), 10u);
  EXPECT_EQ(service_->Events().back(), kNoScan);
}

TEST_F(ScanEngineTest, CloseEndsTheRunAndTheLink) {
  ConnectDevice();
  device_->SetContinuous(true);
  device_->SetDuration(1000);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor("reader=Reading for 1s"));
  EXPECT_FALSE(device_->Close());
  EXPECT_FALSE(device_->IsScanning());
  EXPECT_EQ(service_->Events().back(), kNoScan);
  EXPECT_TRUE(sim_->WaitForNoConnections(900ms));
  // A closed device starts no more runs.
  ASSERT_FALSE(device_->ScanStart());
  EXPECT_FALSE(device_->IsScanning());
}

}  // namespace
}  // namespace rfid_agent::testing
