#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <optional>

#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"

namespace rfid_agent::common {

inline const Error ErrChannelClosed = Error::New("channel closed");

// A bounded, closable FIFO queue between threads.
//
// Any number of threads may send and receive at once; every operation is safe from any thread.
// Each takes the channel's lock only for its own step. TrySend and TryReceive never wait;
// Send waits for room and Receive for an item, each until then, until Close, or until its
// context is done, whichever comes first (a wait registers an OnDone callback on the context
// for its duration). Items queued before Close are still received. The channel must outlive
// every call in progress on it.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Never waits: false when the channel is full or closed.
  bool TrySend(T value) {
    {
      const MutexLock lock(mutex_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
    return true;
  }

  // Waits for room. ErrChannelClosed when closed, the context's error when it ends first (or
  // has already ended, even with room).
  Error Send(const ContextPtr& context, T value) {
    const Registration wake = WakeOnDone(context);
    {
      MutexLock lock(mutex_);
      lock.Wait(cv_, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        return closed_ || items_.size() < capacity_ || context->Done();
      });
      if (closed_) return ErrChannelClosed;
      if (context->Done()) return context->Err();
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
    return {};
  }

  // Never waits: nothing when no item is queued.
  std::optional<T> TryReceive() {
    std::optional<T> item;
    {
      const MutexLock lock(mutex_);
      if (items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    return item;
  }

  // Waits for an item. Nothing once the channel is closed and drained, or the context is done
  // (a done context wins over waiting items).
  std::optional<T> Receive(const ContextPtr& context) {
    const Registration wake = WakeOnDone(context);
    std::optional<T> item;
    {
      MutexLock lock(mutex_);
      lock.Wait(cv_, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        return !items_.empty() || closed_ || context->Done();
      });
      if (context->Done() || items_.empty()) return std::nullopt;
      item.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    return item;
  }

  // Further sends fail and waiting senders return ErrChannelClosed; receivers drain what is
  // queued, then get nothing. Idempotent.
  void Close() {
    {
      const MutexLock lock(mutex_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  std::size_t Size() const {
    const MutexLock lock(mutex_);
    return items_.size();
  }

 private:
  Registration WakeOnDone(const ContextPtr& context) {
    return context->OnDone([this] {
      const MutexLock lock(mutex_);
      cv_.notify_all();
    });
  }

  const std::size_t capacity_;
  mutable Mutex mutex_;
  std::condition_variable cv_;
  std::deque<T> items_ ABSL_GUARDED_BY(mutex_);
  bool closed_ ABSL_GUARDED_BY(mutex_) = false;
};

}  // namespace rfid_agent::common
