#pragma once

#include <sched.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/progress_monitor.h"
#include "rfid/event_loop.h"

namespace rfid_agent::rfid {

// The most reader loops a connection runs, however many CPUs the agent may use: each loop keeps
// a core busy only under hundreds of streaming readers, and every loop is a thread.
inline constexpr std::size_t kMaxReaderLoops = 4;

// How many reader loops suit a process that may run on the CPUs of affinity: one per CPU, at
// least one and at most kMaxReaderLoops.
std::size_t ReaderLoopCount(const cpu_set_t& affinity);
// The same for the CPUs this thread may run on now; kMaxReaderLoops when that cannot be told.
std::size_t ReaderLoopCount();

// A device's place on a reader loop, held for the device's whole life: the loop its link, runs
// and reports live on, and the count its set of loops places the next device by. Dropping the
// lease gives the place back, from any thread, even after the set has gone; the loop itself
// stays held until the last copy of Loop() goes.
class LoopLease {
 public:
  // No loop: for a device that never scans.
  LoopLease() = default;
  // A loop of the holder's own, which no set counts (a tool's, a test's).
  explicit LoopLease(std::shared_ptr<EventLoop> loop) : loop_(std::move(loop)) {}
  ~LoopLease() { release(); }
  LoopLease(LoopLease&& other) noexcept
      : loop_(std::move(other.loop_)), count_(std::move(other.count_)) {}
  LoopLease& operator=(LoopLease&& other) noexcept {
    if (this != &other) {
      release();
      loop_ = std::move(other.loop_);
      count_ = std::move(other.count_);
    }
    return *this;
  }
  LoopLease(const LoopLease&) = delete;
  LoopLease& operator=(const LoopLease&) = delete;

  const std::shared_ptr<EventLoop>& Loop() const { return loop_; }

 private:
  friend class ReaderLoops;
  using Count = std::atomic<std::size_t>;

  LoopLease(std::shared_ptr<EventLoop> loop, std::shared_ptr<Count> count)
      : loop_(std::move(loop)), count_(std::move(count)) {}
  void release() {
    if (count_) std::exchange(count_, nullptr)->fetch_sub(1, std::memory_order_relaxed);
  }

  std::shared_ptr<EventLoop> loop_;
  // The devices placed on the loop, this one among them; null when no set counts it.
  std::shared_ptr<Count> count_;
};

// The reader loops of one gateway connection: a small fixed set, so that busy readers keep
// every core the agent was given reading while the threads stay few.
//
// Place puts a device on the loop that holds the fewest devices now, the lowest among equals,
// and it stays there: what a reader will stream is unknown when its thing arrives, and readers
// are alike more often than not, so an even count is the best guess, and a link that never
// moves needs no hand-over between threads. The loops are named "reader loop 1", "reader
// loop 2", ... with the progress monitor, so a wedged one is known by its name.
//
// Place and Size are thread-safe. Stop stops and joins every loop, for the owner to call once
// every device placed has ended its work on its loop; leases and loops held past it stay valid
// and inert (see EventLoop::Stop).
class ReaderLoops {
 public:
  explicit ReaderLoops(std::size_t count = ReaderLoopCount(),
                       common::ProgressMonitor& monitor = common::ProgressMonitor::Global(),
                       const EventLoopSettings& settings = {});
  // Stops the loops unless they were.
  ~ReaderLoops();
  ReaderLoops(const ReaderLoops&) = delete;
  ReaderLoops& operator=(const ReaderLoops&) = delete;

  // A place for one more device (see above).
  LoopLease Place() ABSL_LOCKS_EXCLUDED(placing_);
  std::size_t Size() const { return slots_.size(); }
  const std::shared_ptr<EventLoop>& Loop(std::size_t index) const { return slots_.at(index).loop; }
  // The devices that hold a place on the loop now.
  std::size_t Devices(std::size_t index) const {
    return slots_.at(index).devices->load(std::memory_order_relaxed);
  }
  void Stop();

 private:
  struct Slot {
    std::shared_ptr<EventLoop> loop;
    std::shared_ptr<LoopLease::Count> devices;
  };

  // Fixed at construction; the counts change under Place's lock and with each release.
  std::vector<Slot> slots_;
  // Two devices placed at once must not both take the same least-loaded loop.
  common::Mutex placing_;
};

}  // namespace rfid_agent::rfid
