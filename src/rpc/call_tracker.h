#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace rfid_agent::rpc {

// A call of a connection that can be cancelled from another thread.
class TrackedCall {
 public:
  virtual ~TrackedCall() = default;
  // Ends the call early; safe before the call has started and after it has ended.
  virtual void Cancel() = 0;
};

// The calls of one connection in flight. The connection's channel may be released only once
// every call has been cancelled and its completion has run: Close waits for exactly that.
class CallTracker {
 public:
  // Registers a call about to start; false when the connection is ending (cancelled or closed),
  // in which case the call must not be started.
  bool Add(const std::shared_ptr<TrackedCall>& call);
  // Called last by a call's completion.
  void Remove(const TrackedCall* call);
  // Cancels every call in flight and refuses new ones.
  void CancelAll();
  // CancelAll, then waits until every call has been removed.
  void Close();
  bool Idle() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  // Both guarded by mutex_.
  bool cancelled_ = false;
  std::unordered_map<const TrackedCall*, std::shared_ptr<TrackedCall>> calls_;
};

}  // namespace rfid_agent::rpc
