#pragma once

#include <chrono>
#include <cstdint>

namespace rfid_agent::bench {

struct BareRate {
  std::uint64_t calls = 0;  // answered with OK
  std::uint64_t failed = 0;
  double seconds = 0;
  double PerSecond() const { return seconds > 0 ? static_cast<double>(calls) / seconds : 0; }
};

// The reference for the agent's delivery rate: a plain client of the gateway double on
// 127.0.0.1:port sends small Updates with the callback API (stub->async()->SendValueUpdate),
// one call in flight at a time, for the given time.
BareRate MeasureBareRate(int port, std::chrono::milliseconds duration);

}  // namespace rfid_agent::bench
