#pragma once

#include <chrono>
#include <string>

namespace rfid_agent::common {

// Compact text of a duration: "0s", "1.5ms", "500ms", "1.5s", "1m30s", "2h0m0s".
std::string DurationText(std::chrono::nanoseconds duration);

// Seconds in the shortest exact decimal form ("2", "0.5"), as log fields show durations.
std::string DurationSeconds(std::chrono::nanoseconds duration);

}  // namespace rfid_agent::common
