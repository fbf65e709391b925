/*
 * Keeps two records of a connection's calls: a map with a reference to each call that can still be
 * cancelled, and a count of call objects not yet destroyed. Add raises both, Remove shrinks only
 * the map, and the call's destructor lowers the count, which Close waits on.
 */
#include "rpc/call_tracker.h"

#include <vector>

namespace rfid_agent::rpc {

TrackedCall::~TrackedCall() {
  if (tracker_ != nullptr) tracker_->destroyed();
}

void TrackedCall::Untrack() {
  if (tracker_ != nullptr) tracker_->Remove(this);
}

CallTracker::~CallTracker() {
  Close();
}

bool CallTracker::Add(const std::shared_ptr<TrackedCall>& call) {
  const common::MutexLock lock(mutex_);
  if (cancelled_) return false;
  call->tracker_ = this;
  calls_.emplace(call.get(), call);
  ++alive_;
  return true;
}

void CallTracker::Remove(const TrackedCall* call) {
  std::shared_ptr<TrackedCall> removed;  // may be the last reference: dropped after the lock
  const common::MutexLock lock(mutex_);
  if (const auto it = calls_.find(call); it != calls_.end()) {
    removed = std::move(it->second);
    calls_.erase(it);
  }
}

void CallTracker::destroyed() {
  const common::MutexLock lock(mutex_);
  // Notified while the lock is held: once Close sees zero the tracker may be destroyed, so gone_
  // must not be touched after unlocking.
  if (--alive_ == 0) gone_.notify_all();
}

void CallTracker::CancelAll() {
  std::vector<std::shared_ptr<TrackedCall>> inFlight;
  {
    const common::MutexLock lock(mutex_);
    cancelled_ = true;
    inFlight.reserve(calls_.size());
    for (const auto& [key, call] : calls_)
      inFlight.push_back(call);
  }
  for (const auto& call : inFlight)
    call->Cancel();
}

void CallTracker::Close() {
  CancelAll();
  common::MutexLock lock(mutex_);
  lock.Wait(gone_, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return alive_ == 0; });
}

bool CallTracker::Idle() const {
  const common::MutexLock lock(mutex_);
  return alive_ == 0;
}

}  // namespace rfid_agent::rpc
