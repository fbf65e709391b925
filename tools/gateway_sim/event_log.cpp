/*
 * Records each event in two steps under two separate locks: first the bounded history, then the
 * running totals, whose condition variable wakes the waiters. The locks are not nested, so copying
 * out a long history does not hold up Counts or the waits. The waits test totals since the start,
 * so a count already reached returns at once.
 */
#include "gateway_sim/event_log.h"

#include <optional>
#include <utility>

namespace rfid_agent::gateway_sim {

void EventLog::Add(Event event, std::size_t updateDeltas, std::size_t updateBytes) {
  // Kind and trigger are read out first, because the event is moved into the history before it is
  // counted.
  const EventKind kind = event.kind;
  std::string trigger = kind == EventKind::Trigger ? event.trigger : std::string();
  // The dropped event is released after the lock: freeing a large message is not O(1).
  std::optional<Event> dropped;
  if (capacity_ > 0) {
    const common::MutexLock lock(historyMutex_);
    if (history_.size() == capacity_) {
      dropped = std::move(history_.front());
      history_.pop_front();
    }
    history_.push_back(std::move(event));
  }
  {
    const common::MutexLock lock(countMutex_);
    ++totals_.counts[static_cast<std::size_t>(kind)];
    ++totals_.all;
    totals_.updateDeltas += updateDeltas;
    totals_.updateBytes += updateBytes;
    if (kind == EventKind::Trigger) {
      auto it = totals_.triggers.find(trigger);
      if (it == totals_.triggers.end()) {
        // With 64 names known, a new 65th becomes "(other)": try_emplace adds that entry at 0 the
        // first time and finds it afterwards, so the map holds at most 65 entries.
        if (totals_.triggers.size() >= Totals::kTriggerNames) trigger = Totals::kOtherTriggers;
        it = totals_.triggers.try_emplace(std::move(trigger), 0).first;
      }
      ++it->second;
    }
  }
  // Waiters with different conditions share this variable, so waking just one could miss the one
  // now satisfied.
  counted_.notify_all();
}

std::vector<Event> EventLog::History() const {
  const common::MutexLock lock(historyMutex_);
  return {history_.begin(), history_.end()};
}

std::vector<Event> EventLog::History(EventKind kind) const {
  const common::MutexLock lock(historyMutex_);
  std::vector<Event> out;
  for (const Event& event : history_) {
    if (event.kind == kind) out.push_back(event);
  }
  return out;
}

Totals EventLog::Counts() const {
  const common::MutexLock lock(countMutex_);
  return totals_;
}

std::size_t EventLog::Count(EventKind kind) const {
  const common::MutexLock lock(countMutex_);
  return totals_.Of(kind);
}

bool EventLog::WaitFor(EventKind kind, std::size_t count, std::chrono::milliseconds timeout) {
  common::MutexLock lock(countMutex_);
  return lock.WaitFor(counted_, timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(countMutex_) {
    return totals_.Of(kind) >= count;
  });
}

bool EventLog::WaitForAll(std::size_t count, std::chrono::milliseconds timeout) {
  common::MutexLock lock(countMutex_);
  return lock.WaitFor(counted_, timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(countMutex_) {
    return totals_.all >= count;
  });
}

// A name folded into kOtherTriggers counts as 0 here; those triggers are found under "(other)".
bool EventLog::WaitForTriggers(std::string_view name, std::size_t count,
                               std::chrono::milliseconds timeout) {
  common::MutexLock lock(countMutex_);
  return lock.WaitFor(counted_, timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(countMutex_) {
    return totals_.Triggers(name) >= count;
  });
}

}  // namespace rfid_agent::gateway_sim
