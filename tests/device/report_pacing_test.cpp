#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "device/device_fixture.h"
#include "device/report_interval.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;

bool IsList(const std::string& event) {
  return event.rfind("scan=[", 0) == 0;
}

class ReportPacingTest : public DeviceFixture {
 protected:
  void ConnectPaced(int interval) {
    gateway::Config config = Configuration();
    (*config.mutable_value()->mutable_fields())["report_interval"].set_number_value(interval);
    ASSERT_TRUE(device_->SaveConfiguration(config).ok());
    ASSERT_FALSE(device_->Connect());
    service_->Clear();
  }
};

TEST_F(ReportPacingTest, OnlyANumberOfMillisecondsZeroOrMoreIsTaken) {
  const struct {
    const char* what;
    std::function<void(google::protobuf::Value&)> set;
    bool valid;
    std::chrono::milliseconds interval;
  } cases[] = {
      {"zero", [](auto& v) { v.set_number_value(0); }, true, 0ms},
      {"100", [](auto& v) { v.set_number_value(100); }, true, 100ms},
      {"fraction", [](auto& v) { v.set_number_value(250.9); }, true, 250ms},
      {"negative", [](auto& v) { v.set_number_value(-1); }, false, 0ms},
      {"NaN", [](auto& v) { v.set_number_value(std::numeric_limits<double>::quiet_NaN()); }, false,
       0ms},
      {"text", [](auto& v) { v.set_string_value("100"); }, false, 0ms},
      {"boolean", [](auto& v) { v.set_bool_value(true); }, false, 0ms},
      {"null", [](auto& v) { v.set_null_value({}); }, false, 0ms},
  };
  for (const auto& c : cases) {
    gateway::Config config = Configuration();
    c.set((*config.mutable_value()->mutable_fields())["report_interval"]);
    const common::Error error = device::ValidateConfiguration(config.value());
    EXPECT_EQ(!error, c.valid) << c.what;
    if (error) {
      EXPECT_NE(error.Message().find("report_interval"), std::string::npos) << c.what;
    }
    if (c.valid) {
      EXPECT_EQ(device::ReportIntervalOf(config.value()), c.interval) << c.what;
    }
  }
  // Without the key every read is reported.
  EXPECT_FALSE(device::ValidateConfiguration(Configuration().value()));
  EXPECT_EQ(device::ReportIntervalOf(Configuration().value()), 0ms);
}

// At 1000 reads per second, a 700 ms window paced at 200 ms reports its list at most once per
// interval and once more at its end; the last list holds every read and precedes the end.
TEST_F(ReportPacingTest, APacedWindowReportsOncePerIntervalAndEverythingAtItsEnd) {
  sim_->Stop();
  StartSim(1000);
  device_ = device::NewDevice(kThingId, context_, service_, rfid::LoopLease(loop_), sim_->Port());
  ConnectPaced(200);
  device_->SetDuration(700);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitFor(kNoScan));
  const auto events = service_->Events();
  const auto lists = std::count_if(events.begin(), events.end(), IsList);
  EXPECT_GE(lists, 1);
  EXPECT_LE(lists, 700 / 200 + 2) << ::testing::PrintToString(events);
  ASSERT_GE(events.size(), 2u);
  const std::string& last = events[events.size() - 2];
  ASSERT_TRUE(IsList(last));
  EXPECT_EQ(static_cast<std::uint64_t>(std::count(last.begin(), last.end(), ',')) + 1,
            sim_->TagsSent());
}

// Every window's last list goes out before the idle time that follows it.
TEST_F(ReportPacingTest, EachWindowsLastListComesBeforeItsIdleTime) {
  sim_->Stop();
  StartSim(1000);
  device_ = device::NewDevice(kThingId, context_, service_, rfid::LoopLease(loop_), sim_->Port());
  ConnectPaced(10000);  // longer than any window: only the windows' ends report
  device_->SetContinuous(true);
  device_->SetDuration(150);
  device_->SetInterval(30);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(service_->WaitUntil(
      [](const std::vector<std::string>& events) {
        return std::count(events.begin(), events.end(), "reader=Idle for 30ms") >= 2;
      },
      900ms));
  EXPECT_TRUE(device_->ScanStop());
  const auto events = service_->Events();
  int idles = 0;
  int listsInWindow = 0;
  for (std::size_t i = 1; i < events.size(); ++i) {
    if (IsList(events[i])) ++listsInWindow;
    if (events[i] != "reader=Idle for 30ms") continue;
    ++idles;
    EXPECT_TRUE(IsList(events[i - 1])) << i << ": " << events[i - 1];
    // Within the interval, only the window's first tags and its end are reported.
    EXPECT_LE(listsInWindow, 2) << i;
    listsInWindow = 0;
  }
  EXPECT_GE(idles, 2);
}

}  // namespace
}  // namespace rfid_agent::testing
