/*
 * Builds the texts that describe a scan and groups them into property updates for the caller to
 * publish. The started and stopped updates take their mode text from ScanModeText, while the
 * interrupted one uses a fixed text. Nothing is stored between calls, so they may come in any
 * order.
 */
#include "device/scan_mode.h"

#include <fmt/format.h>

#include "common/duration_text.h"

namespace rfid_agent::device {

// The two times share a type and interval comes first here, though the text shows duration first:
// swapped arguments would compile unnoticed.
std::string ScanModeText(std::string_view mode, std::int64_t interval_ms,
                         std::int64_t duration_ms) {
  if (mode == kSingleScan) return fmt::format("Single scan active (duration: {}ms)", duration_ms);
  if (mode == kContinuousScan) {
    return fmt::format("Continuos scan active (duration: {}ms, interval: {}ms)", duration_ms,
                       interval_ms);
  }
  if (mode == kStopScan) return "No scan";
  return {};
}

protoutils::ValuePtr CreateScanModeValue(std::string_view mode, std::int64_t interval_ms,
                                         std::int64_t duration_ms) {
  return protoutils::ToValue(ScanModeText(mode, interval_ms, duration_ms));
}

// For a single scan interval_ms is passed along but does not appear in the text.
std::vector<outbound::PropertyDelta> ScanStartedUpdate(bool continuous, std::int64_t interval_ms,
                                                       std::int64_t duration_ms) {
  return {
      {std::string(kModeProperty),
       CreateScanModeValue(continuous ? kContinuousScan : kSingleScan, interval_ms, duration_ms)}};
}

std::vector<outbound::PropertyDelta> ScanStoppedUpdate() {
  // The zeros only fill the parameters: the stop text shows no times.
  return {{std::string(kModeProperty), CreateScanModeValue(kStopScan, 0, 0)},
          {std::string(kReaderProperty), std::string(kReaderInactive)}};
}

std::vector<outbound::PropertyDelta> ScanInterruptedUpdate() {
  // Set directly because ScanModeText knows no interrupted kind and would return an empty text.
  return {{std::string(kModeProperty), std::string(kModeInterrupted)},
          {std::string(kReaderProperty), std::string()}};
}

std::string ReadingForText(std::chrono::nanoseconds window) {
  return "Reading for " + common::DurationText(window);
}

std::string IdleForText(std::chrono::nanoseconds idle) {
  return "Idle for " + common::DurationText(idle);
}

std::string TagsBufferFullText(std::string_view epc) {
  return fmt::format("Warning: Tags buffer full discarting tag EPC {}", epc);
}

}  // namespace rfid_agent::device
