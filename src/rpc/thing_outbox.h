#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>

#include "common/mutex.h"
#include "common/progress_monitor.h"
#include "outbound/wait_token.h"

namespace rfid_agent::rpc {

// One report on its way to the gateway.
struct OutboundReport {
  using Finished = std::function<void()>;

  // Makes the report's call. `finished` must run exactly once, when the call has ended however
  // it ended, on any thread; it may run before start returns. start runs once, on the outbox's
  // own thread, and reads the report's current listCount.
  std::function<void(const OutboundReport& self, Finished finished)> start;
  // Completed by the call; the outbox makes one when it is empty.
  std::shared_ptr<outbound::Token> token;
  // A list report sends the first listCount entries of a list that only grows; `list` tells
  // the list apart from every other one alive. Null for every other report.
  const void* list = nullptr;
  std::size_t listCount = 0;
};

// The reports of every thing on their way out. A thing's reports reach the gateway in the order
// they were made: at most one call per thing is in flight and the next starts when it has ended.
// Different things go out concurrently.
//
// While a thing's call is in flight, a list report whose list is that of the report waiting last
// replaces it, so a fast-growing list costs one call per gateway round trip instead of one per
// entry; since the newer report holds every entry of the older, nothing is lost. Nothing else is
// ever replaced or dropped. What waits is thus bounded by what the thing makes between two
// lists, not by how far the gateway is behind.
//
// Submitting costs constant time and never blocks on the network: reports are built and their
// calls started on one thread of the outbox's own, so no caller (a scan supervisor keeping up
// with a reader, a command handler) ever pays for encoding a long list. Thread-safe.
class ThingOutbox {
 public:
  ThingOutbox();
  // Starts nothing more; reports still waiting complete with ErrCanceled. Calls in flight must
  // have ended: their completions reach the outbox.
  ~ThingOutbox();
  ThingOutbox(const ThingOutbox&) = delete;
  ThingOutbox& operator=(const ThingOutbox&) = delete;

  // Queues the report behind the thing's earlier ones, or merges it into the last waiting one.
  // Returns the token that completes when the call carrying the report ends.
  std::shared_ptr<outbound::Token> Submit(std::uint64_t thingId, OutboundReport report);
  // Merges a list report into the thing's last waiting report when that sends the same list;
  // returns its token, or null when there is nothing to merge into (then Submit the report).
  // Lets a caller skip building a report that would only be merged.
  std::shared_ptr<outbound::Token> TryMerge(std::uint64_t thingId, const void* list,
                                            std::size_t count);

  // Reports made but not started yet, over every thing.
  std::size_t Waiting() const;
  // Calls in flight, over every thing.
  std::size_t InFlight() const;

 private:
  struct Lane {
    std::deque<OutboundReport> waiting;
    bool inFlight = false;
    bool ready = false;  // queued in ready_ for its next start
  };

  std::shared_ptr<outbound::Token> mergeLocked(Lane& lane, const void* list, std::size_t count)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Queues the lane for a start when it has a report waiting and nothing in flight.
  void markReadyLocked(std::uint64_t thingId, Lane& lane) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void finished(std::uint64_t thingId) ABSL_LOCKS_EXCLUDED(mutex_);
  void dispatch(const std::stop_token& stop);

  mutable common::Mutex mutex_;
  std::condition_variable_any wake_;
  std::unordered_map<std::uint64_t, Lane> lanes_ ABSL_GUARDED_BY(mutex_);  // idle lanes are erased
  std::deque<std::uint64_t> ready_ ABSL_GUARDED_BY(mutex_);  // lanes to start, in turn
  common::Heartbeat heartbeat_{"outbox"};  // busy while a report's call is started

  std::jthread dispatcher_;  // last: stops and joins first
};

}  // namespace rfid_agent::rpc
