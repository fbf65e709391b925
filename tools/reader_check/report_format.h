#pragma once

#include <string>

#include "reader_check/check.h"

namespace rfid_agent::reader_check {

// For people: the reader's settings, a table with a row per EPC (reads, strongest RSSI, first
// and last seen in seconds since the scan's start) and a summary line.
std::string FormatText(const ReaderReport& report);

// For scripts: one JSON object with the same content, on one line.
std::string FormatJson(const ReaderReport& report);

}  // namespace rfid_agent::reader_check
