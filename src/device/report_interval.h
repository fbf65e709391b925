#pragma once

#include <chrono>
#include <string_view>

#include "common/error.h"
#include "google/protobuf/struct.pb.h"

namespace rfid_agent::device {

// The configuration key that paces a thing's "scan" updates: at most one per that many
// milliseconds, the newest list of the window each time; 0, or no key, reports every read.
inline constexpr std::string_view kReportIntervalKey = "report_interval";

// Refuses a report_interval that is not a number of milliseconds, 0 or more.
common::Error ValidateReportInterval(const google::protobuf::Struct& config);
// The pace a valid configuration asks for; zero when it asks for none.
std::chrono::milliseconds ReportIntervalOf(const google::protobuf::Struct& config);

}  // namespace rfid_agent::device
