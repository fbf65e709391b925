#pragma once

#include <cstdint>
#include <optional>

namespace rfid_agent::exporter {

// What the standard process_* metrics report of this process, read from /proc when asked.
struct ProcessStats {
  double cpuSeconds = 0;  // user and system time
  std::uint64_t residentBytes = 0;
  std::uint64_t openFds = 0;
  std::uint64_t maxFds = 0;     // the soft limit
  double startTimeSeconds = 0;  // since the Unix epoch
};

// Nothing when /proc cannot be read (the metrics then leave the process_* series out).
std::optional<ProcessStats> ReadProcessStats();

}  // namespace rfid_agent::exporter
