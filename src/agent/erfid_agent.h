#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/mutex.h"
#include "device/device.h"
#include "outbound/service.h"
#include "rfid/connector.h"
#include "rfid/reader_loops.h"
#include "rpc/agent_cache.h"
#include "rpc/base_agent.h"

namespace rfid_agent::agent {

// The reader agent: one device per reader thing, driven by the gateway's commands.
//
// Each gateway connection has its own set of reader loops: Initialize starts them, each new
// device takes its place on one of them for its life, and Close stops and joins them once every
// device is closed (each has ended its run on its loop by then), so no thread of them outlives
// the connection, let alone the process's main. Devices and runs hold their loop shared:
// whatever of them is released later, or posts late, finds it stopped and inert.
class eRFIDAgent final : public rpc::BaseAgent {
 public:
  using DeviceCache = rpc::TypedCache<std::uint64_t, std::shared_ptr<device::Device>>;

  // readerPort is where every reader listens (the reader protocol's port unless testing).
  explicit eRFIDAgent(std::string agentId, std::uint16_t readerPort = rfid::DefaultTCPPort);
  // Closes what a connection left open, as Close does.
  ~eRFIDAgent() override;

  common::Error Close() override;
  common::Error HandleAction(const gateway::Action& action) override;
  common::Error HandleComState(const gateway::ComState& state) override;
  common::Error HandleConfiguration(const gateway::Config& config) override;
  common::Error HandleDelete(const gateway::Delete& deletion) override;
  common::Error HandleProperty(const gateway::Property& property) override;
  common::Error HandleThing(const gateway::Thing& thing) override;
  common::Error HandleWrite(const gateway::Write& write) override;
  common::Error Initialize(const common::ContextPtr& context,
                           std::shared_ptr<outbound::Service> service) override;

  // The current connection's reader loops, null between connections: for a test to wait until
  // the loops have caught up.
  std::shared_ptr<rfid::ReaderLoops> CurrentReaderLoops() const;

 private:
  // What an action yields: a failure, or success with an optional output.
  struct ActionOutcome {
    common::Error error;
    std::optional<std::string> output;
  };

  gateway::ComState::ComStatus state() const;
  bool ready() const;
  std::shared_ptr<device::Device> findDevice(std::uint64_t thingId) const;
  // The failure of a command for a thing this agent does not hold; `command` names its kind.
  static common::Error unknownDevice(std::string_view command, std::uint64_t thingId);
  ActionOutcome runAction(device::Device& device, const std::string& name,
                          const google::protobuf::Value* input);
  ActionOutcome connect(device::Device& device);
  ActionOutcome disconnect(device::Device& device);
  ActionOutcome scan(device::Device& device, const std::string& name,
                     const google::protobuf::Value* input);
  ActionOutcome stopScan(device::Device& device);
  void publishNoScan(const device::Device& device);
  // Closes every device, then stops and joins the reader loops; the errors of the devices.
  common::Error closeDevices();

  const std::string agentId_;
  const std::uint16_t readerPort_;

  mutable common::SharedMutex mutex_;
  gateway::ComState::ComStatus status_ ABSL_GUARDED_BY(mutex_) = gateway::ComState::INITIALIZE;
  // Started by Initialize, stopped by Close after the devices.
  std::shared_ptr<rfid::ReaderLoops> loops_ ABSL_GUARDED_BY(mutex_);

  // Set by Initialize and dropped by Close, while no handler runs.
  std::optional<DeviceCache> cache_;
  common::ContextPtr ctx_;
  common::CancelFunc cancel_;
  std::shared_ptr<outbound::Service> service_;
};

std::shared_ptr<eRFIDAgent> NewERFIDAgent(std::string agentId,
                                          std::uint16_t readerPort = rfid::DefaultTCPPort);

// Gives every reader exchange 3 seconds per read and per write.
void TuneReaderLink();

}  // namespace rfid_agent::agent
