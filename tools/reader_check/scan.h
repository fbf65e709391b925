#pragma once

#include <chrono>

#include "common/error.h"
#include "reader_check/tag_tally.h"
#include "rfid/conn.h"

namespace rfid_agent::reader_check {

// How one check scan reads: the window, and how long the reader may take to answer its stop.
struct ScanSettings {
  std::chrono::nanoseconds window{std::chrono::seconds(2)};
  std::chrono::nanoseconds answerTimeout{std::chrono::seconds(3)};
};

struct ScanOutcome {
  TagTally tally;
  // From the start request to the stop's answer (or to the scan's end without one).
  std::chrono::nanoseconds elapsed{};
  // Why the scan did not end with the reader taking its stop (a refusal, no answer in time, the
  // link's end); empty when it did.
  common::Error error;
};

// One continuous search on the link of socket, read by a search stream on an event loop of its
// own, as the agent's scan runs read theirs: started, stopped after the window, and ended by the
// stop's answer, the answer timeout, or the link's end. Blocks the caller until then; the loop
// is stopped and joined before it returns.
ScanOutcome Scan(rfid::Conn::Socket socket, const ScanSettings& settings);

}  // namespace rfid_agent::reader_check
