#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace rfid_agent::common {

using TimePoint = std::chrono::system_clock::time_point;
using NowFunc = std::function<TimePoint()>;

// The process-wide clock the retry handler reads; tests replace it.
TimePoint Now();
// Replaces the clock; an empty function restores the system clock. Not for use while other
// threads read the clock.
void SetNow(NowFunc now);

// Milliseconds since the Unix epoch from the system clock; sub-millisecond rest dropped.
std::int64_t UnixMilli();
std::int64_t UnixMilli(TimePoint time);

}  // namespace rfid_agent::common
