#pragma once

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <unordered_map>

#include "common/mutex.h"

namespace rfid_agent::rpc {

class CallTracker;

// A call of a connection that can be cancelled from another thread. The object holds the call's
// whole state (its ClientContext above all); its tracker learns when that state is gone.
class TrackedCall {
 public:
  TrackedCall() = default;
  TrackedCall(const TrackedCall&) = delete;
  TrackedCall& operator=(const TrackedCall&) = delete;
  // Runs after the derived call's members, its ClientContext included, have been destroyed:
  // only then does the tracker count the call as gone.
  virtual ~TrackedCall();
  // Ends the call early; safe before the call has started and after it has ended.
  virtual void Cancel() = 0;

 protected:
  // Tells the tracker the call has ended: it stops cancelling it. Called once, last, by the
  // call's completion.
  void Untrack();

 private:
  friend class CallTracker;
  // Set by CallTracker::Add; the tracker outlives every call it took (Close waits for them).
  CallTracker* tracker_ = nullptr;
};

// The calls of one connection in flight.
//
// A ClientContext holds a reference to the channel it was made on. The gRPC release Debian ships
// aborts when the last reference to a channel drops on one of its own callback threads, and a
// completion runs on such a thread, so the connection's owner may release its channel only once
// no call's state is left anywhere. Close waits for exactly that: not for the completions to
// have run, but for every tracked call object to have been destroyed, whichever thread dropped
// its last reference.
class CallTracker {
 public:
  CallTracker() = default;
  // Closes: waits for every call taken to be destroyed.
  ~CallTracker();
  CallTracker(const CallTracker&) = delete;
  CallTracker& operator=(const CallTracker&) = delete;

  // Registers a call about to start; false when the connection is ending (cancelled or closed),
  // in which case the call must not be started. A call is taken by at most one tracker.
  bool Add(const std::shared_ptr<TrackedCall>& call);
  // Called by a call's completion: the tracker lets go of the call (and will not cancel it).
  // The call counts as gone only once its object is destroyed.
  void Remove(const TrackedCall* call);
  // Cancels every call in flight and refuses new ones. Cancel runs outside the lock: a
  // cancelled call may complete, and remove itself, on the calling thread.
  void CancelAll();
  // CancelAll, then waits until every call taken has been destroyed. Never call it from a
  // completion or while holding a call's last reference.
  void Close();
  // No call taken is left, removed or not.
  bool Idle() const;

 private:
  friend class TrackedCall;
  void destroyed();

  mutable common::Mutex mutex_;
  std::condition_variable gone_;
  bool cancelled_ ABSL_GUARDED_BY(mutex_) = false;
  std::unordered_map<const TrackedCall*, std::shared_ptr<TrackedCall>> calls_
      ABSL_GUARDED_BY(mutex_);
  // Calls taken whose objects still exist; at least calls_.size().
  std::size_t alive_ ABSL_GUARDED_BY(mutex_) = 0;
};

}  // namespace rfid_agent::rpc
