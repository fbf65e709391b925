#pragma once

// EventLog: what the gateway double saw. Exact totals per event kind (and per trigger name) for
// as long as it runs, and the full events of only the most recent ones, so that a long load run
// holds bounded memory. Counting and waiting take a lock of their own, held for bounded work
// only.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "gateway_sim/event.h"

namespace rfid_agent::gateway_sim {

// Everything counted since the start; exact, whatever the history keeps.
struct Totals {
  std::array<std::size_t, kEventKinds> counts{};  // indexed by EventKind
  std::size_t all = 0;
  std::size_t updateDeltas = 0;  // deltas in all Updates
  std::size_t updateBytes = 0;   // encoded size of all Updates
  // Triggers by event name. Names beyond the first kTriggerNames are counted together under
  // kOtherTriggers, so that a caller inventing names cannot grow the map without bound.
  std::map<std::string, std::size_t, std::less<>> triggers;

  static constexpr std::size_t kTriggerNames = 64;
  static constexpr std::string_view kOtherTriggers = "(other)";

  std::size_t Of(EventKind kind) const { return counts[static_cast<std::size_t>(kind)]; }
  std::size_t Triggers(std::string_view name) const {
    const auto it = triggers.find(name);
    return it == triggers.end() ? 0 : it->second;
  }
};

class EventLog {
 public:
  // Keeps the full events of the newest `capacity` (none when 0).
  explicit EventLog(std::size_t capacity) : capacity_(capacity) {}

  bool KeepsHistory() const { return capacity_ > 0; }

  // Keeps the event, dropping the oldest beyond the capacity, then counts it (a Trigger also
  // under its event.trigger name) and wakes the waiters, so a waiter that sees the count finds
  // the event in the history (unless newer ones have pushed it out since). `updateDeltas` and
  // `updateBytes` add to the Update totals.
  void Add(Event event, std::size_t updateDeltas = 0, std::size_t updateBytes = 0);

  // The kept events, oldest first.
  std::vector<Event> History() const;
  std::vector<Event> History(EventKind kind) const;

  Totals Counts() const;
  std::size_t Count(EventKind kind) const;
  // Wait until `count` events of the kind, or of any kind, have been added in all.
  bool WaitFor(EventKind kind, std::size_t count, std::chrono::milliseconds timeout);
  bool WaitForAll(std::size_t count, std::chrono::milliseconds timeout);
  // Wait until `count` triggers of the event name have been added in all.
  bool WaitForTriggers(std::string_view name, std::size_t count, std::chrono::milliseconds timeout);

 private:
  const std::size_t capacity_;

  mutable common::Mutex historyMutex_;
  std::deque<Event> history_ ABSL_GUARDED_BY(historyMutex_);

  mutable common::Mutex countMutex_;
  std::condition_variable counted_;  // with countMutex_
  Totals totals_ ABSL_GUARDED_BY(countMutex_);
};

}  // namespace rfid_agent::gateway_sim
