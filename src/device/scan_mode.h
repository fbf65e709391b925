#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "outbound/service.h"
#include "protoutils/list_update.h"
#include "protoutils/to_value.h"

namespace rfid_agent::device {

// The status properties a device publishes while it scans.
inline constexpr std::string_view kScanProperty = "scan";
inline constexpr std::string_view kReaderProperty = "reader";
inline constexpr std::string_view kModeProperty = "mode";

// The most bytes a window's "scan" list takes in wire form, so that its update stays within what
// a gateway takes; further reads of the window are dropped.
inline constexpr std::size_t kScanListCapacity = protoutils::ListCapacity(kScanProperty.size());

inline constexpr std::string_view kSingleScan = "single_scan";
inline constexpr std::string_view kContinuousScan = "continuous_scan";
inline constexpr std::string_view kStopScan = "stop_scan";

inline constexpr std::string_view kReaderInactive = "Inactive";
inline constexpr std::string_view kReaderUnexpectedError = "Unexpected error (see thing state)";
inline constexpr std::string_view kModeInterrupted = "Interrupted";

// The "mode" text for a scan kind: "Single scan active (duration: 5000ms)",
// "Continuos scan active (duration: 5000ms, interval: 2000ms)", "No scan", or "" for any other
// kind. The gateway side already shows these texts, spelling included.
std::string ScanModeText(std::string_view mode, std::int64_t interval_ms, std::int64_t duration_ms);
protoutils::ValuePtr CreateScanModeValue(std::string_view mode, std::int64_t interval_ms,
                                         std::int64_t duration_ms);

// The one place that decides what "mode" says in each state of a device's scan; every "mode"
// report is one of these updates. A state that also sets "reader" carries it after "mode".
//   - started: a scan started, or restarted after a request, with its settings (the mode text
//     of continuous_scan or single_scan);
//   - stopped: no scan runs, "No scan" with "reader" "Inactive";
//   - interrupted: a reader request has suspended the scan, "Interrupted" with "reader" empty.
std::vector<outbound::PropertyDelta> ScanStartedUpdate(bool continuous, std::int64_t interval_ms,
                                                       std::int64_t duration_ms);
std::vector<outbound::PropertyDelta> ScanStoppedUpdate();
std::vector<outbound::PropertyDelta> ScanInterruptedUpdate();

// "Reading for 2s", "Idle for 500ms".
std::string ReadingForText(std::chrono::nanoseconds window);
std::string IdleForText(std::chrono::nanoseconds idle);
// "Warning: Tags buffer full discarting tag EPC <epc>"; spelling as the gateway side shows it.
std::string TagsBufferFullText(std::string_view epc);

}  // namespace rfid_agent::device
