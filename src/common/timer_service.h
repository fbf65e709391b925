#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <thread>
#include <utility>

#include "common/context.h"
#include "common/mutex.h"
#include "common/progress_monitor.h"

namespace rfid_agent::common {

// Ends contexts at their deadlines from one thread shared by the whole process. Safe from any
// thread; Add and Remove take the service's lock only briefly and never run a cancellation.
class TimerService {
 public:
  static TimerService& Instance();

  // Cancels the context with ErrDeadlineExceeded at when, unless it is gone by then or the
  // timer is removed first; the timer's id for Remove.
  std::uint64_t Add(Context::Clock::time_point when, std::weak_ptr<Context> context);
  void Remove(Context::Clock::time_point when, std::uint64_t id);

 private:
  using Key = std::pair<Context::Clock::time_point, std::uint64_t>;

  TimerService();
  ~TimerService();
  void loop(const std::stop_token& stop);

  Mutex mutex_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context>> timers_ ABSL_GUARDED_BY(mutex_);
  std::uint64_t next_id_ ABSL_GUARDED_BY(mutex_) = 1;
  Heartbeat heartbeat_{"timer service"};  // busy while a cancellation runs
  std::jthread thread_;                   // last member: started after, stopped before the rest
};

}  // namespace rfid_agent::common
