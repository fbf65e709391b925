#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <thread>
#include <unordered_map>
#include <utility>
#include <variant>

#include "common/mutex.h"
#include "common/progress_monitor.h"
#include "outbound/wait_token.h"
#include "protoutils/encoded_list.h"

namespace rfid_agent::rpc {

// Runs exactly once, when a report's call has ended however it ended, on any thread; it may run
// before the call's start has returned.
using CallFinished = std::function<void()>;
// Starts a report's call, which completes token. Runs once, on the outbox's own thread.
using StartCall =
    std::function<void(std::shared_ptr<outbound::Token> token, CallFinished finished)>;
// Starts a list report's call with the first count entries of list, as many as the report holds
// when its turn comes. Runs once, on the outbox's own thread.
using StartListCall =
    std::function<void(const protoutils::EncodedList& list, std::size_t count,
                       std::shared_ptr<outbound::Token> token, CallFinished finished)>;

// A list report waiting for its turn: the first count entries of a list that only grows.
class PendingListReport {
 public:
  PendingListReport(std::shared_ptr<const protoutils::EncodedList> list, std::size_t count,
                    StartListCall start);

  // Takes a newer report of the same list in: true when list is this report's, which then sends
  // at least count entries. Since the list only grows, the larger count holds every entry of the
  // smaller, so nothing is lost.
  bool Absorb(const protoutils::EncodedList& list, std::size_t count);
  void Start(std::shared_ptr<outbound::Token> token, CallFinished finished) const;

 private:
  std::shared_ptr<const protoutils::EncodedList> list_;  // kept alive: it is the identity
  std::size_t count_;
  StartListCall start_;
};

// The reports of every thing on their way to the gateway. A thing's reports reach the gateway in
// the order they were made: at most one call per thing is in flight and the next starts when it
// has ended. Different things go out concurrently.
//
// While a thing's call is in flight, a list report of the same list as the report waiting last
// merges into it, so a fast-growing list costs one call per gateway round trip instead of one per
// entry. Nothing else is ever replaced or dropped. What waits is thus bounded by what the thing
// makes between two lists, not by how far the gateway is behind.
//
// Submitting costs constant time and never blocks on the network: calls are started on one
// thread of the outbox's own, so no caller (a reader loop keeping up with its readers, a command
// handler) ever pays for encoding a long list. Thread-safe.
class ThingOutbox {
 public:
  ThingOutbox();
  // Starts nothing more; reports still waiting complete with ErrCanceled. Calls in flight must
  // have ended: their completions reach the outbox.
  ~ThingOutbox();
  ThingOutbox(const ThingOutbox&) = delete;
  ThingOutbox& operator=(const ThingOutbox&) = delete;

  // Queues a report behind the thing's earlier ones. Returns the token that completes when its
  // call ends.
  std::shared_ptr<outbound::Token> Submit(std::uint64_t thingId, StartCall start);

  struct ListSubmission {
    std::shared_ptr<outbound::Token> token;  // null when makeCall made no call
    bool merged = false;  // the thing's waiting report of this list took the count
  };
  // Reports the first count entries of list for the thing. When the report the thing has waiting
  // last is of the same list, that report takes the count and its token is returned, merged.
  // Otherwise makeCall() builds the new report's StartListCall and the report is queued; when it
  // returns none, nothing is. makeCall runs only then, under the outbox's lock: it must not use
  // the outbox, and a merged report costs no call built.
  template <class MakeCall>
  ListSubmission SubmitList(std::uint64_t thingId,
                            const std::shared_ptr<const protoutils::EncodedList>& list,
                            std::size_t count, MakeCall&& makeCall) ABSL_LOCKS_EXCLUDED(mutex_) {
    const common::MutexLock lock(mutex_);
    if (auto merged = mergeLocked(thingId, *list, count)) return {std::move(merged), true};
    StartListCall start = std::forward<MakeCall>(makeCall)();
    if (!start) return {};
    return {queueLocked(thingId, PendingListReport(list, count, std::move(start))), false};
  }

  // Reports made but not started yet, over every thing.
  std::size_t Waiting() const;
  // Calls in flight, over every thing.
  std::size_t InFlight() const;

 private:
  struct Pending {
    std::shared_ptr<outbound::Token> token;
    std::variant<StartCall, PendingListReport> report;
  };
  struct Lane {
    std::deque<Pending> waiting;
    bool inFlight = false;
    bool ready = false;  // queued in ready_ for its next start
  };

  // The token of the thing's last waiting report once it has taken the list's count; null when
  // that report is of another list or of none.
  std::shared_ptr<outbound::Token> mergeLocked(std::uint64_t thingId,
                                               const protoutils::EncodedList& list,
                                               std::size_t count)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  std::shared_ptr<outbound::Token> queueLocked(std::uint64_t thingId,
                                               std::variant<StartCall, PendingListReport> report)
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
