#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <optional>
#include <string>

#include "common/mutex.h"

namespace rfid_agent::common {

// Tells whether the threads that do the agent's work are getting on with it, so that a health
// signal (the service manager's watchdog) can stop when one of them is wedged.
//
// Each watched thread holds a Heartbeat, its registration. It marks itself busy when it starts
// a unit of work (a command, a report, a dial) and idle when it waits for the next one. Waiting
// is never a fault, however long: a quiet gateway is not a wedged agent. A thread counts as
// stuck only once it has been busy with one unit for longer than the bound the caller of
// FindStuck chooses.
//
// Checking in costs a clock read and one atomic store, no lock: the outbox marks every report.
// Registering and FindStuck take the monitor's lock. Thread-safe.
class ProgressMonitor {
 public:
  using Clock = std::chrono::steady_clock;

  // The monitor of the whole process, where the agent's threads register.
  static ProgressMonitor& Global();

  ProgressMonitor() = default;
  // Every Heartbeat of this monitor must be gone by then.
  ~ProgressMonitor() = default;
  ProgressMonitor(const ProgressMonitor&) = delete;
  ProgressMonitor& operator=(const ProgressMonitor&) = delete;

  struct Stuck {
    std::string name;
    Clock::duration busyFor{};
  };
  // The registration that has been busy longest, when that is longer than bound.
  std::optional<Stuck> FindStuck(Clock::duration bound, Clock::time_point now = Clock::now()) const;
  // How many heartbeats are registered.
  std::size_t Registered() const;

 private:
  friend class Heartbeat;

  static constexpr std::int64_t kIdle = INT64_MAX;

  struct Slot {
    explicit Slot(std::string slotName) : name(std::move(slotName)) {}
    const std::string name;
    // When the current unit of work began (ticks of Clock), or kIdle.
    std::atomic<std::int64_t> busySince{kIdle};
  };
  using Slots = std::list<Slot>;  // stable addresses: a heartbeat keeps its slot's iterator

  Slots::iterator add(std::string name);
  void remove(Slots::iterator slot);

  mutable Mutex mutex_;
  Slots slots_ ABSL_GUARDED_BY(mutex_);  // the list; each slot's busySince is atomic
};

// One watched thread's registration: registered on construction, removed on destruction, idle
// in between until marked busy. Busy and Idle are meant for the one thread it watches.
class Heartbeat {
 public:
  explicit Heartbeat(std::string name, ProgressMonitor& monitor = ProgressMonitor::Global());
  ~Heartbeat();
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

  // A unit of work starts now.
  void Busy() noexcept;
  // Waiting for work: not stuck however long it lasts.
  void Idle() noexcept;

 private:
  ProgressMonitor& monitor_;
  const ProgressMonitor::Slots::iterator slot_;
};

// Busy for its scope, idle after.
class BusyScope {
 public:
  explicit BusyScope(Heartbeat& heartbeat) : heartbeat_(heartbeat) { heartbeat_.Busy(); }
  ~BusyScope() { heartbeat_.Idle(); }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  Heartbeat& heartbeat_;
};

// Idle for its scope (a busy thread waiting on others that are watched themselves), then busy
// again from its end.
class IdleScope {
 public:
  explicit IdleScope(Heartbeat& heartbeat) : heartbeat_(heartbeat) { heartbeat_.Idle(); }
  ~IdleScope() { heartbeat_.Busy(); }
  IdleScope(const IdleScope&) = delete;
  IdleScope& operator=(const IdleScope&) = delete;

 private:
  Heartbeat& heartbeat_;
};

}  // namespace rfid_agent::common
