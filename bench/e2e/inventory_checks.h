#pragma once

// The checks of the inventory modes: an inventory list judged by EPC (each EPC the reader sent
// once in its window's list, so repeats are no loss), and presence events judged against the
// tags that came and went.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "e2e/gateway_log.h"

namespace rfid_agent::bench {

struct UniqueCheck {
  std::uint64_t expected = 0;    // distinct EPCs the reader sent
  std::uint64_t listed = 0;      // of those, in the list
  std::uint64_t missing = 0;     // expected - listed
  std::uint64_t repeats = 0;     // entries that were in the list already
  std::uint64_t unexpected = 0;  // entries the reader never sent
};

// One window's list against the EPCs its reader sent in it; adds to `total`.
void CheckUniqueList(const std::vector<std::string>& sent, const std::vector<std::string>& list,
                     UniqueCheck& total);

struct PresenceCheck {
  std::uint64_t arrivals = 0;
  std::uint64_t departures = 0;
  std::uint64_t arrivals_missing = 0;  // expected, never arrived
  std::uint64_t arrivals_extra = 0;    // a second arrival, or one not expected
  std::uint64_t departures_missing = 0;
  std::uint64_t departures_extra = 0;
  // A departure's lateness: its trigger's timestamp - last_seen - depart_after, in ms.
  std::vector<double> lateness_ms;
  std::uint64_t late_out_of_range = 0;  // lateness below -1 ms or above the tolerance
  std::uint64_t early_by_1ms = 0;       // lateness -1 ms: in range, see kClockGrain
};

// Both ends of a lateness are whole milliseconds of different clocks: last_seen is the wall
// time of the read, cut to the millisecond, and the agent counts reading time in whole
// milliseconds of the steady clock, so a departure due at last_seen + depart_after can show
// as 1 ms early.
inline constexpr std::chrono::milliseconds kClockGrain{1};

// The events against the EPCs expected to arrive and to depart, each exactly once.
PresenceCheck CheckPresence(const std::vector<PresenceRecord>& events,
                            const std::vector<std::string>& arriving,
                            const std::vector<std::string>& departing,
                            std::chrono::milliseconds depart_after,
                            std::chrono::milliseconds tolerance);

}  // namespace rfid_agent::bench
