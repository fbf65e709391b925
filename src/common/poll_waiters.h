#pragma once

#include <atomic>

#include "common/mutex.h"
#include "common/wake_fd.h"

namespace rfid_agent::common {

// The threads blocked in poll on behalf of one object, so that another thread can wake them
// without the object holding a descriptor of its own.
//
// The waiting is done by a thread, not by the object, so the descriptor that wakes it belongs to
// the thread: each thread that ever waits here gets one eventfd, made on its first wait and
// closed when the thread ends. A waiter enters before it checks its condition for the last time
// and polls its Entry's Fd() beside what it waits for; WakeAll after a change of that condition
// then cannot be missed: either the waiter's check sees the change, or WakeAll sees the waiter.
//
// A wake may reach a thread after it stopped waiting, left in its descriptor for its next wait:
// such a wait returns once, early. Waiters therefore re-check their condition after every wake
// and Drain the descriptor when poll reports it, so a stale wake never makes a poll spin.
class PollWaiters {
 public:
  // The calling thread waiting here, for its scope. Not movable: the slot links it in place.
  class [[nodiscard]] Entry {
   public:
    explicit Entry(PollWaiters& waiters) ABSL_LOCKS_EXCLUDED(waiters.mutex_);
    ~Entry() ABSL_LOCKS_EXCLUDED(waiters_.mutex_);
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // False (errno set) when the thread has no wake descriptor and none could be made: the
    // waiter was not entered and must not block without a limit.
    explicit operator bool() const { return wake_ != nullptr; }
    // The descriptor to poll for input; -1 when the entry is empty.
    int Fd() const { return wake_ != nullptr ? wake_->Get() : -1; }
    // Clears the thread's descriptor once poll reported it readable.
    void Drain() const;

   private:
    friend class PollWaiters;

    PollWaiters& waiters_;
    const WakeFd* const wake_;
    // The slot's list, under waiters_.mutex_.
    Entry* next_ = nullptr;
    Entry* prev_ = nullptr;
  };

  PollWaiters() = default;
  // No entry may outlive the slot: waiters hold the object they wait on.
  ~PollWaiters() = default;
  PollWaiters(const PollWaiters&) = delete;
  PollWaiters& operator=(const PollWaiters&) = delete;

  // Wakes every thread entered now. Without waiters it reads one atomic and takes no lock, so a
  // change nobody waits for costs nothing; with waiters it holds the slot's lock only to signal,
  // which never blocks, and a thread that has left can no longer be signalled.
  void WakeAll() ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  Mutex mutex_;
  Entry* first_ ABSL_GUARDED_BY(mutex_) = nullptr;
  // How many entries are linked; changed under the lock, read without it by WakeAll.
  std::atomic<int> count_{0};
};

}  // namespace rfid_agent::common
