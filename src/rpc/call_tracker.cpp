#include "rpc/call_tracker.h"

#include <vector>

namespace rfid_agent::rpc {

bool CallTracker::Add(const std::shared_ptr<TrackedCall>& call) {
  const std::lock_guard lock(mutex_);
  if (cancelled_) return false;
  calls_.emplace(call.get(), call);
  return true;
}

void CallTracker::Remove(const TrackedCall* call) {
  std::shared_ptr<TrackedCall> removed;  // released after the lock
  const std::lock_guard lock(mutex_);
  if (const auto it = calls_.find(call); it != calls_.end()) {
    removed = std::move(it->second);
    calls_.erase(it);
  }
  if (calls_.empty()) idle_.notify_all();
}

void CallTracker::CancelAll() {
  std::vector<std::shared_ptr<TrackedCall>> inFlight;
  {
    const std::lock_guard lock(mutex_);
    cancelled_ = true;
    inFlight.reserve(calls_.size());
    for (const auto& [key, call] : calls_)
      inFlight.push_back(call);
  }
  // Outside the lock: a cancelled call may complete on this very thread and remove itself.
  for (const auto& call : inFlight)
    call->Cancel();
}

void CallTracker::Close() {
  CancelAll();
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return calls_.empty(); });
}

bool CallTracker::Idle() const {
  const std::lock_guard lock(mutex_);
  return calls_.empty();
}

}  // namespace rfid_agent::rpc
