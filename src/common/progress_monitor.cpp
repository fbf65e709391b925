/*
 * Keeps a list with one slot for each live Heartbeat and finds the one busy longest. A heartbeat
 * adds its slot on construction, stamps it with a start time or the idle mark, and removes it on
 * destruction. The mutex guards the list, while the stamps are atomics written without it.
 */
#include "common/progress_monitor.h"

namespace rfid_agent::common {

ProgressMonitor& ProgressMonitor::Global() {
  // Made by the first heartbeat, so it outlives every static that holds one.
  static ProgressMonitor monitor;
  return monitor;
}

std::optional<ProgressMonitor::Stuck> ProgressMonitor::FindStuck(Clock::duration bound,
                                                                 Clock::time_point now) const {
  const MutexLock lock(mutex_);
  std::optional<Stuck> longest;
  for (const Slot& slot : slots_) {
    const std::int64_t since = slot.busySince.load(std::memory_order_acquire);
    if (since == kIdle) continue;
    // A unit that began after `now` was read is not late.
    const Clock::duration busyFor = now - Clock::time_point(Clock::duration(since));
    // With a bound of 30 s, a unit busy for exactly 30 s is not yet reported.
    if (busyFor <= bound) continue;
    if (!longest || busyFor > longest->busyFor) longest = Stuck{slot.name, busyFor};
  }
  return longest;
}

std::size_t ProgressMonitor::Registered() const {
  const MutexLock lock(mutex_);
  return slots_.size();
}

ProgressMonitor::Slots::iterator ProgressMonitor::add(std::string name) {
  const MutexLock lock(mutex_);
  slots_.emplace_front(std::move(name));
  // Read under the same lock as the insert; otherwise another thread's slot could already be in
  // front.
  return slots_.begin();
}

void ProgressMonitor::remove(Slots::iterator slot) {
  const MutexLock lock(mutex_);
  slots_.erase(slot);
}

Heartbeat::Heartbeat(std::string name, ProgressMonitor& monitor)
    : monitor_(monitor), slot_(monitor.add(std::move(name))) {}

Heartbeat::~Heartbeat() {
  monitor_.remove(slot_);
}

void Heartbeat::Busy() noexcept {
  // Needs no lock: the list node stays in place until this heartbeat's destructor erases it.
  slot_->busySince.store(ProgressMonitor::Clock::now().time_since_epoch().count(),
                         std::memory_order_release);
}

void Heartbeat::Idle() noexcept {
  slot_->busySince.store(ProgressMonitor::kIdle, std::memory_order_release);
}

}  // namespace rfid_agent::common
