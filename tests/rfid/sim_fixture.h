#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "reader_sim/reader_sim.h"
#include "rfid/client.h"
#include "rfid/connector.h"

namespace rfid_agent::rfid::testing {

using namespace std::chrono_literals;

inline constexpr char kKnownEpc[] = "E2000017220B0123456789AB";

// A simulated reader on a free loopback port, a connector linked to it and a client over it.
// Deadlines are short so that silent readers cost little time.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ReadDeadline = 300ms;
    WriteDeadline = 300ms;
  }
  void TearDown() override {
    if (connector_) {
      EXPECT_FALSE(connector_->Disconnect());
    }
    if (sim_) sim_->Stop();
    ReadDeadline = 500ms;
    WriteDeadline = 500ms;
  }

  static reader_sim::Options DefaultOptions() {
    reader_sim::Options options;
    options.port = 0;
    options.tag_count = 3;
    options.rate = 200;
    options.epcs = {kKnownEpc};
    return options;
  }

  // Starts the simulated reader and connects the client to it.
  void Start(reader_sim::Options options = DefaultOptions()) {
    sim_ = std::make_unique<reader_sim::ReaderSim>(std::move(options));
    ASSERT_FALSE(sim_->Start());
    connector_ = NewConnector();
    ASSERT_FALSE(connector_->SetIp("127.0.0.1"));
    connector_->SetPort(sim_->Port());
    ASSERT_FALSE(connector_->Connect(1s));
    client_ = NewClient(connector_);
    ASSERT_NE(client_, nullptr);
  }

  std::unique_ptr<reader_sim::ReaderSim> sim_;
  std::shared_ptr<Connector> connector_;
  std::unique_ptr<client> client_;
};

}  // namespace rfid_agent::rfid::testing
