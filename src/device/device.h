#pragma once

#include <google/protobuf/struct.pb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/result.h"
#include "gateway/gateway.pb.h"
#include "protoutils/thing_state.h"

namespace rfid_agent::device {

// One reader thing as the agent drives it.
//
// A device holds the thing's configuration and settings, owns the link to its reader and runs
// at most one scan run at a time. Every operation is safe from several threads at once:
//   - accessors (configuration, settings, ThingId, IsScanning, ...) take the device's shared
//     lock briefly and never wait on the reader;
//   - reader requests (SetPower, SetRegion, ReadTag, WriteTag) stop a running scan, run their
//     exchange alone on the link, restart the scan, and so block for one reader exchange
//     (bounded by the link's deadlines, or less when the device ends); accessors and reports
//     do not wait for that exchange;
//   - ScanStop blocks until the run it ended has published its end; ScanStart blocks on that
//     stop only, the new run reports its own failures;
//   - Connect and Disconnect block on the link (dial bounded by 3 s, then the set-up requests);
//     callers serialise them with the scan (the agent's handlers run on one thread).
// Reports to the gateway never wait for its answer. Close ends the device for good: any
// exchange in progress fails at once, and no scan run or reconnection outlives it.
class Device {
 public:
  virtual ~Device() = default;

  // Means "connected on request": set while the agent has connected the reader on request and
  // not disconnected it since. Despite the name it does not reconnect anything; bringing a lost
  // link back is the recovery, enabled by the configuration's "reconnect".
  virtual bool AutoReconnect() const = 0;
  // A copy of the saved configuration (values copied one level deep); null when none is saved.
  virtual std::shared_ptr<gateway::Config> CloneConfiguration() const = 0;
  // Ends the device for good: its scan run, then its link.
  virtual common::Error Close() = 0;
  // The saved configuration's structure: ErrConfigNotFound, ErrConfigEmpty.
  virtual common::Result<std::shared_ptr<const google::protobuf::Struct>> ConfigurationValue()
      const = 0;
  // Connects and sets the reader up from the saved configuration.
  virtual common::Error Connect() = 0;
  virtual bool ContainsProperty(std::string_view name) const = 0;
  // Always refused.
  virtual common::Error DeleteProperty(std::string_view name) = 0;
  // Stops scanning and closes the link.
  virtual common::Error Disconnect() = 0;
  // Length of one reading window.
  virtual std::chrono::nanoseconds Duration() const = 0;
  // Marks the reader connected on request (true) or not (false); see AutoReconnect.
  virtual void EnableAutoReconnect(bool enable) = 0;
  virtual common::Result<std::shared_ptr<const gateway::Property>> FindProperty(
      std::string_view name) const = 0;
  // Idle time between reading windows of a continuous scan.
  virtual std::chrono::nanoseconds Interval() const = 0;
  virtual std::string Ip() const = 0;
  virtual std::string IpPort() const = 0;
  // Reports the thing's state to the gateway without waiting for its answer.
  virtual void PublishState(protoutils::ThingStatus status,
                            std::vector<protoutils::StateOption> options) = 0;
  virtual bool IsContinuous() const = 0;
  virtual bool IsScanning() const = 0;
  // The tag's user memory from address 0, raw bytes as read.
  virtual common::Result<std::string> ReadTag(std::string_view epc) = 0;
  // True when the configuration's structure differs from the saved one (or none was saved).
  virtual common::Result<bool> SaveConfiguration(const gateway::Config& config) = 0;
  // True when an existing, different definition of that name was replaced.
  virtual common::Result<bool> SaveProperty(const gateway::Property& property) = 0;
  // Starts a scan run after stopping the active one; the run reports its own failures. Refused
  // with the failure of the last Connect while that could not set the reader up.
  virtual common::Error ScanStart() = 0;
  // Ends the active run and waits for its clean-up; true when a run was active.
  virtual bool ScanStop() = 0;
  virtual void SetContinuous(bool continuous) = 0;
  virtual void SetDuration(std::int64_t milliseconds) = 0;
  virtual void SetInterval(std::int64_t milliseconds) = 0;
  // dBm; ErrInvalidPower, before anything is sent or a scan is interrupted, when either lies
  // outside 5 to 30.
  virtual common::Error SetPower(int tx, int rx) = 0;
  virtual common::Error SetRegion(std::string_view region) = 0;
  virtual std::uint64_t ThingId() const = 0;
  // True when the attributes differ from the stored ones (or none were stored).
  virtual common::Result<bool> UpdateAttributes(const google::protobuf::Struct& attributes) = 0;
  // Always refused.
  virtual common::Error WriteProperty(const gateway::Write& write) = 0;
  // Writes the data text's own bytes to the tag's user memory from address 0.
  virtual common::Error WriteTag(std::string_view epc, std::string_view data) = 0;
};

// Checks that the configuration names "address", "region" and "power", in that order, and
// that "reconnect", when present, is a boolean (ErrInvalidReconnect).
common::Error ValidateConfiguration(const google::protobuf::Struct& config);

}  // namespace rfid_agent::device
