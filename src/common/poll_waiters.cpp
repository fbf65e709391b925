#include "common/poll_waiters.h"

namespace rfid_agent::common {
namespace {

// The calling thread's wake descriptor, made on first use; nullptr (errno set) when none could
// be made, and tried again at the next wait.
const WakeFd* ThisThreadWake() {
  thread_local WakeFd wake;
  if (!wake) wake = WakeFd::New();
  return wake ? &wake : nullptr;
}

}  // namespace

PollWaiters::Entry::Entry(PollWaiters& waiters) : waiters_(waiters), wake_(ThisThreadWake()) {
  if (wake_ == nullptr) return;
  const MutexLock lock(waiters_.mutex_);
  next_ = waiters_.first_;
  if (next_ != nullptr) next_->prev_ = this;
  waiters_.first_ = this;
  // Counted before the waiter's last check of its condition, so a change made after that check
  // finds it (see WakeAll).
  waiters_.count_.fetch_add(1);
}

PollWaiters::Entry::~Entry() {
  if (wake_ == nullptr) return;
  const MutexLock lock(waiters_.mutex_);
  if (prev_ != nullptr) {
    prev_->next_ = next_;
  } else {
    waiters_.first_ = next_;
  }
  if (next_ != nullptr) next_->prev_ = prev_;
  waiters_.count_.fetch_sub(1);
}

void PollWaiters::Entry::Drain() const {
  if (wake_ != nullptr) wake_->Drain();
}

void PollWaiters::WakeAll() {
  // The change to wake for was stored before this load; a waiter counted itself before loading
  // the condition. With both sequentially consistent, a zero here means the waiter's check
  // comes after the change and sees it.
  if (count_.load() == 0) return;
  const MutexLock lock(mutex_);
  for (const Entry* entry = first_; entry != nullptr; entry = entry->next_)
    entry->wake_->Signal();
}

}  // namespace rfid_agent::common
