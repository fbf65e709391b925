#pragma once

// The field script: which tags are in front of the simulated reader, and when. One change a
// line:
//
//   T +EPC RSSI    the tag comes into the field (or, already there, now reads at RSSI)
//   T -EPC         the tag leaves the field
//
// T is a whole number of milliseconds since the reader started, not less than the line
// before's; EPC is 24 hexadecimal digits, either case; RSSI is the signal strength in dBm,
// a number (-61.5). Text from '#' to the end of a line is a comment; blank lines are ignored.

#include <chrono>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "reader_sim/reader_state.h"

namespace rfid_agent::reader_sim {

struct FieldChange {
  std::chrono::milliseconds at{0};
  bool arrives = true;
  // The EPC, and for an arrival the signal strength.
  SimTag tag;
};

// The changes in order, or the first malformed line's error: "line 3: ...". A tag that leaves
// the field while not in it is malformed too.
common::Result<std::vector<FieldChange>> ParseFieldScript(std::string_view text);

}  // namespace rfid_agent::reader_sim
