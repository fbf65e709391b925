#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "google/protobuf/struct.pb.h"
#include "rfid/protocol/payloads/tag.h"

namespace rfid_agent::device {

// What a thing's "scan" property holds, from its configuration key "scan_report".
enum class ScanReportMode {
  Reads,    // every read of the window, repeats included (also without the key)
  Unique,   // each EPC of the window once, in the order first read
  Records,  // a structure per EPC of the window: reads, strongest RSSI, first and last read
};

inline constexpr std::string_view kScanReportKey = "scan_report";
inline constexpr std::string_view kEpcIncludeKey = "epc_include";
inline constexpr std::string_view kEpcExcludeKey = "epc_exclude";
inline constexpr std::string_view kRssiMinKey = "rssi_min";
inline constexpr std::string_view kStableAfterKey = "stable_after";
inline constexpr std::string_view kPresenceKey = "presence";
inline constexpr std::string_view kDepartAfterKey = "depart_after";
// The least departure time: shorter would depart tags between two reads of a busy field.
inline constexpr std::chrono::milliseconds kLeastDepartAfter{100};

// Which reads join a window: at least rssi_min, matching an include prefix (or there being
// none) and no exclude prefix. Prefixes are of the EPC's hexadecimal text, kept in upper case.
class ReadFilter {
 public:
  ReadFilter() = default;
  ReadFilter(std::vector<std::string> include, std::vector<std::string> exclude,
             std::optional<double> rssiMin);

  // Constant time in the window's length: a few prefix comparisons.
  bool Admits(const rfid::protocol::payloads::Tag& tag) const;
  bool Empty() const { return include_.empty() && exclude_.empty() && !rssiMin_; }

 private:
  std::vector<std::string> include_;
  std::vector<std::string> exclude_;
  std::optional<double> rssiMin_;
};

// The inventory settings of a thing's configuration. All of them are opt-in: without their
// keys a scan reports as it always has.
struct ScanReportSettings {
  ScanReportMode mode = ScanReportMode::Reads;
  ReadFilter filter;
  // A window ends early once it holds a tag and no new EPC joined for this long (zero: never).
  std::chrono::milliseconds stableAfter{0};
  // Presence events, with the reading time after which an unread tag departs; none: off.
  std::optional<std::chrono::milliseconds> departAfter;
};

// Refuses a configuration whose inventory keys are of the wrong type or value, naming the key
// and what it takes.
common::Error ValidateScanReport(const google::protobuf::Struct& config);
// The settings a valid configuration asks for.
ScanReportSettings ScanReportOf(const google::protobuf::Struct& config);

}  // namespace rfid_agent::device
