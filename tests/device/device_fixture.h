/*
 * Gives device tests a device that talks over loopback to a simulated reader and reports to a
 * service that records events as text. SetUp starts the simulator before creating the device,
 * because the device needs its port. A test then calls ConnectDevice, or saves a configuration and
 * connects by itself, and checks the outcome through service_ and sim_. The link deadlines are
 * globals, so TearDown sets them again for whatever runs next.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/context.h"
#include "device/erfid.h"
#include "device/recording_service.h"
#include "protoutils/struct_builder.h"
#include "reader_sim/reader_sim.h"
#include "rfid/deadline.h"
#include "rfid/event_loop.h"

namespace rfid_agent::testing {

inline constexpr std::uint64_t kThingId = 7;
inline const std::string kEpcA = "E2000017220B0123456789AB";
inline const std::string kEpcB = "E200001722E00123E0E0E0E0";  // 0xE0 bytes inside

// A device whose reader is a simulated one on 127.0.0.1, with a recording gateway service.
class DeviceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short link deadlines keep failure tests quick.
    rfid::ReadDeadline = std::chrono::milliseconds(200);
    rfid::WriteDeadline = std::chrono::milliseconds(200);
    StartSim();
    device_ = device::NewDevice(kThingId, context_, service_, rfid::LoopLease(loop_), sim_->Port());
  }

  void TearDown() override {
    device_.reset();
    // As the agent does: the loop stops once its devices are gone.
    loop_->Stop();
    if (sim_) sim_->Stop();
    rfid::ReadDeadline = std::chrono::milliseconds(500);
    rfid::WriteDeadline = std::chrono::milliseconds(500);
  }

  void StartSim(double rate = 50.0) {
    reader_sim::Options options;
    options.address = "127.0.0.1";
    // Port 0 lets the system choose a free port, so test runs side by side do not collide; SetUp
    // asks the simulator which one it got.
    options.port = 0;
    options.tag_count = 0;
    options.epcs = {kEpcA, kEpcB};
    options.rate = rate;
    sim_ = std::make_unique<reader_sim::ReaderSim>(options);
    ASSERT_FALSE(sim_->Start());
  }

  static gateway::Config Configuration(const std::string& address = "127.0.0.1") {
    gateway::Config config;
    config.mutable_id()->set_thingid(kThingId);
    // The fraction in tx is deliberate: the link tests expect 26 to arrive at the reader.
    auto power = protoutils::StructBuilder().AddKeyValue("tx", 26.9).AddKeyValue("rx", 20).Get();
    *config.mutable_value() = *protoutils::StructBuilder()
                                   .AddKeyValue("address", address)
                                   .AddKeyValue("power", power)
                                   .AddKeyValue("region", "Europe")
                                   .Get();
    return config;
  }

  void ConnectDevice() {
    ASSERT_TRUE(device_->SaveConfiguration(Configuration()).ok());
    ASSERT_FALSE(device_->Connect());
    // Drops what saving and connecting published, so a test sees only events of its own making.
    service_->Clear();
  }

  bool WaitFor(const std::string& event) {
    return service_->WaitFor(event, std::chrono::milliseconds(900));
  }

  // The end of a scan as recorded: one update carrying both properties, so waiting for it covers
  // both.
  const std::string kNoScan = "mode=No scan|reader=Inactive";

  common::ContextPtr context_ = common::Context::Background();
  std::shared_ptr<RecordingService> service_ = std::make_shared<RecordingService>();
  std::unique_ptr<reader_sim::ReaderSim> sim_;
  // The devices' reader loop, outliving them.
  std::shared_ptr<rfid::EventLoop> loop_ = std::make_shared<rfid::EventLoop>();
  // Declared last and so destroyed first, before the loop, simulator and service it works with.
  std::shared_ptr<device::eRfid> device_;
};

}  // namespace rfid_agent::testing
