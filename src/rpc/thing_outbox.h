#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "rpc/token.h"

namespace rfid_agent::rpc {

// One report on its way to the gateway.
struct OutboundReport {
  using Finished = std::function<void()>;

  // Makes the report's call. `finished` must run exactly once, when the call has ended however
  // it ended, on any thread; it may run before start returns. start runs once, outside every
  // lock of the outbox, and reads the report's current listCount.
  std::function<void(const OutboundReport& self, Finished finished)> start;
  // Completed by the call; the outbox makes one when it is empty.
  std::shared_ptr<Token> token;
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
// Thread-safe. Reports start on the thread that submits them (when the thing has nothing in
// flight) or on the thread that ends the previous call.
class ThingOutbox {
 public:
  // Queues the report behind the thing's earlier ones, or merges it into the last waiting one,
  // and starts it when nothing of the thing is in flight. Returns the token that completes when
  // the call carrying the report ends.
  std::shared_ptr<Token> Submit(std::uint64_t thingId, OutboundReport report);
  // Merges a list report into the thing's last waiting report when that sends the same list;
  // returns its token, or null when there is nothing to merge into (then Submit the report).
  // Lets a caller skip building a report that would only be merged.
  std::shared_ptr<Token> TryMerge(std::uint64_t thingId, const void* list, std::size_t count);

  // Reports made but not started yet, over every thing.
  std::size_t Waiting() const;
  // Calls in flight, over every thing.
  std::size_t InFlight() const;

 private:
  struct Lane {
    std::deque<OutboundReport> waiting;
    bool inFlight = false;
    // A thread is starting this lane's reports; a call that ends meanwhile leaves the next
    // start to that thread, so calls that end at once never recurse.
    bool starting = false;
  };

  std::shared_ptr<Token> mergeLocked(Lane& lane, const void* list, std::size_t count);
  void finished(std::uint64_t thingId);
  // Starts waiting reports one at a time until one is in flight or none is left.
  void startNext(std::unique_lock<std::mutex>& lock, std::uint64_t thingId);

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, Lane> lanes_;  // guarded by mutex_; idle lanes are erased
};

}  // namespace rfid_agent::rpc
