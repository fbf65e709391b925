#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "e2e/clock.h"
#include "e2e/gateway_double.h"

namespace rfid_agent::bench {

// A thing's stop_scan as sent.
struct StopRecord {
  bool sent = false;
  bool by_timer = false;  // sent by the fall-back timer, not at the planned moment
  TimePoint when;
  std::uint64_t command = 0;  // the acknowledgement that answers it
  std::string action_id;
};

// Sends each thing's stop_scan once, from whichever thread decides it is time (a gateway
// thread seeing the last window's idle gap, or the case's own thread), and records when.
class StopPlan {
 public:
  StopPlan(GatewayDouble& gateway, std::vector<std::uint64_t> things);

  // Sends the stop unless it was sent already; true when it was sent now.
  bool Stop(std::size_t thing, bool by_timer);
  bool Sent(std::size_t thing) const;
  std::size_t SentCount() const;
  std::vector<StopRecord> Records() const;

 private:
  GatewayDouble& gateway_;
  const std::vector<std::uint64_t> things_;
  mutable common::Mutex mutex_;
  std::vector<StopRecord> records_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace rfid_agent::bench
