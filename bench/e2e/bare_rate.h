#pragma once

#include <chrono>
#include <cstdint>

#include "gateway/gateway.pb.h"

namespace rfid_agent::bench {

struct BareRate {
  std::uint64_t calls = 0;  // answered with OK
  std::uint64_t failed = 0;
  double seconds = 0;
  double cpu_seconds = 0;  // this process's CPU meanwhile: the client and the double together
  double PerSecond() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
};

// A reference for the agent's delivery rate: a plain client of the gateway double on
// 127.0.0.1:port sends the request over and over with the callback API
// (stub->async()->SendValueUpdate), one call in flight at a time, for the given time.
BareRate MeasureBareRate(int port, std::chrono::milliseconds duration,
                         const gateway::Update& request);

}  // namespace rfid_agent::bench
