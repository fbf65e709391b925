#pragma once

#include <chrono>

namespace rfid_agent::bench {

// Every time in the benchmark is taken on this clock, in this process and the simulators it
// hosts, so send and arrival times compare directly.
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

inline double ToSeconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}
inline double ToMillis(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

}  // namespace rfid_agent::bench
