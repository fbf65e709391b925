#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "device/device_fixture.h"
#include "reader_sim/field_script.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;

const std::string kArrivedA = "trigger=tag_arrived:epc=" + kEpcA;
const std::string kArrivedB = "trigger=tag_arrived:epc=" + kEpcB;
const std::string kDepartedA = "trigger=tag_departed:epc=" + kEpcA;
const std::string kDepartedB = "trigger=tag_departed:epc=" + kEpcB;

std::size_t CountStarting(const std::vector<std::string>& events, const std::string& prefix) {
  return static_cast<std::size_t>(
      std::count_if(events.begin(), events.end(),
                    [&prefix](const std::string& event) { return event.rfind(prefix, 0) == 0; }));
}

// A device asking for presence events with depart_after 150 ms, its reader streaming a scripted
// field at 200 reads/s.
class PresenceTest : public DeviceFixture {
 protected:
  void StartField(const std::string& script, int dropAfterTags = 0) {
    sim_->Stop();
    reader_sim::Options options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.rate = 200;
    options.drop_after_tags = dropAfterTags;
    auto field = reader_sim::ParseFieldScript(script);
    ASSERT_TRUE(field.ok()) << field.error().Message();
    options.field = std::move(field).value();
    sim_ = std::make_unique<reader_sim::ReaderSim>(options);
    ASSERT_FALSE(sim_->Start());
    device_ = device::NewDevice(kThingId, context_, service_, rfid::LoopLease(loop_), sim_->Port());
    gateway::Config config = Configuration();
    google::protobuf::Value presence;
    (*presence.mutable_struct_value()->mutable_fields())["depart_after"].set_number_value(150);
    (*config.mutable_value()->mutable_fields())["presence"] = presence;
    ASSERT_TRUE(device_->SaveConfiguration(config).ok());
    ASSERT_FALSE(device_->Connect());
    service_->Clear();
  }

  bool WaitForEvents(const std::string& prefix, std::size_t count) {
    return service_->WaitUntil(
        [&](const std::vector<std::string>& events) {
          return CountStarting(events, prefix) >= count;
        },
        900ms);
  }
};

// Each tag arrives once with its read, and the one that leaves the field departs once, after
// depart_after of reading time, with the figures of its stay; the one still read stays.
TEST_F(PresenceTest, TagsArriveOnceAndDepartOnceTheyAreNoLongerRead) {
  StartField("0 +" + kEpcA + " -50\n0 +" + kEpcB + " -61.5\n300 -" + kEpcB + "\n");
  device_->SetDuration(5000);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(WaitForEvents(kDepartedB, 1));
  const auto events = service_->Events();
  EXPECT_TRUE(device_->ScanStop());
  EXPECT_EQ(CountStarting(events, kArrivedA), 1u);
  EXPECT_EQ(CountStarting(events, kArrivedB), 1u);
  EXPECT_EQ(CountStarting(events, kDepartedA), 0u);
  const auto departed = std::find_if(events.begin(), events.end(), [](const std::string& event) {
    return event.rfind(kDepartedB, 0) == 0;
  });
  ASSERT_NE(departed, events.end());
  EXPECT_NE(departed->find(",rssi=-61.5"), std::string::npos) << *departed;
  EXPECT_NE(departed->find(",first_seen="), std::string::npos) << *departed;
  EXPECT_NE(departed->find(",last_seen="), std::string::npos) << *departed;
  // An arrival carries the read's signal strength.
  EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& event) {
    return event.rfind(kArrivedA + ",rssi=-50.", 0) == 0;
  }));
}

// Time outside reading windows moves no tag towards departure: idle times longer than
// depart_after, and a reader that closed its link for the rest of a window.
TEST_F(PresenceTest, IdleTimesAndALostLinkDepartNothing) {
  StartField("0 +" + kEpcA + " -50\n");
  device_->SetContinuous(true);
  device_->SetDuration(100);
  device_->SetInterval(400);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(service_->WaitUntil(
      [](const std::vector<std::string>& events) {
        return std::count(events.begin(), events.end(), "reader=Reading for 100ms") >= 3;
      },
      2000ms));
  EXPECT_TRUE(device_->ScanStop());
  auto events = service_->Events();
  EXPECT_EQ(CountStarting(events, kArrivedA), 1u);
  EXPECT_EQ(CountStarting(events, kDepartedA), 0u);

  // The reader closes the link after a few reads; the window runs on without reading it.
  service_->Clear();
  StartField("0 +" + kEpcA + " -50\n", 3);
  device_->SetContinuous(false);
  device_->SetDuration(600);
  ASSERT_FALSE(device_->ScanStart());
  ASSERT_TRUE(service_->WaitFor(kNoScan, 1500ms));
  events = service_->Events();
  EXPECT_EQ(CountStarting(events, kArrivedA), 1u);
  EXPECT_EQ(CountStarting(events, kDepartedA), 0u) << ::testing::PrintToString(events);
}

}  // namespace
}  // namespace rfid_agent::testing
