#include "common/timer_service.h"

namespace rfid_agent::common {

TimerService& TimerService::Instance() {
  static TimerService service;
  return service;
}

TimerService::TimerService() : thread_([this](const std::stop_token& stop) { loop(stop); }) {}

TimerService::~TimerService() {
  {
    const MutexLock lock(mutex_);
    thread_.request_stop();
  }
  cv_.notify_all();
}

std::uint64_t TimerService::Add(Context::Clock::time_point when, std::weak_ptr<Context> context) {
  const MutexLock lock(mutex_);
  const std::uint64_t id = next_id_++;
  timers_.emplace(Key{when, id}, std::move(context));
  cv_.notify_all();
  return id;
}

void TimerService::Remove(Context::Clock::time_point when, std::uint64_t id) {
  const MutexLock lock(mutex_);
  timers_.erase(Key{when, id});
}

void TimerService::loop(const std::stop_token& stop) {
  MutexLock lock(mutex_);
  while (!stop.stop_requested()) {
    if (timers_.empty()) {
      lock.Wait(cv_);
      continue;
    }
    const auto first = timers_.begin();
    // A copy: the entry may be removed while this thread waits.
    const Context::Clock::time_point due = first->first.first;
    if (Context::Clock::now() < due) {
      lock.WaitUntil(cv_, due);
      continue;
    }
    std::shared_ptr<Context> context = first->second.lock();
    timers_.erase(first);
    lock.Unlock();
    {
      // A cancellation runs the context's callbacks, which must not wedge this thread.
      const BusyScope busy(heartbeat_);
      if (context) context->Cancel(ErrDeadlineExceeded);
      // Dropped before the lock is taken again: this may be the last reference, and destroying
      // a context (or a parent it keeps alive) removes that one's timer, which takes the lock.
      context.reset();
    }
    lock.Lock();
  }
}

}  // namespace rfid_agent::common
