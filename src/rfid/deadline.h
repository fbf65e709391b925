#pragma once

#include <atomic>
#include <chrono>
#include <optional>

namespace rfid_agent::rfid {

using Clock = std::chrono::steady_clock;
// A point in time by which an operation must end; none means no limit.
using Deadline = std::optional<Clock::time_point>;

// Time allowed for each read of an answer and each write of a request. Process-wide; set them
// before any reader is in use (the agent sets both to 3 s at start).
inline std::atomic<std::chrono::nanoseconds> ReadDeadline{std::chrono::milliseconds(500)};
inline std::atomic<std::chrono::nanoseconds> WriteDeadline{std::chrono::milliseconds(500)};

// Now plus d when d is positive, otherwise no deadline.
inline Deadline calcDeadline(std::chrono::nanoseconds d) {
  if (d <= std::chrono::nanoseconds::zero()) return std::nullopt;
  return Clock::now() + d;
}

}  // namespace rfid_agent::rfid
