/*
 * Sizes and runs a fixed set of event loops and spreads devices over them. Each slot pairs a loop
 * with a device count; Place raises the count and the returned lease lowers it again when dropped.
 */
#include "rfid/reader_loops.h"

#include <algorithm>
#include <string>

namespace rfid_agent::rfid {

std::size_t ReaderLoopCount(const cpu_set_t& affinity) {
  const int cpus = CPU_COUNT(&affinity);
  // No CPUs gives 1 loop, 3 give 3, and 16 give 4.
  return std::clamp<std::size_t>(static_cast<std::size_t>(std::max(cpus, 0)), 1, kMaxReaderLoops);
}

std::size_t ReaderLoopCount() {
  cpu_set_t affinity;
  CPU_ZERO(&affinity);
  // Fails only where the kernel's CPU mask outgrows cpu_set_t: a machine far larger than the cap.
  if (::sched_getaffinity(0, sizeof affinity, &affinity) != 0) return kMaxReaderLoops;
  return ReaderLoopCount(affinity);
}

ReaderLoops::ReaderLoops(std::size_t count, common::ProgressMonitor& monitor,
                         const EventLoopSettings& settings) {
  // Place dereferences the least loaded slot, so the set must never be empty.
  const std::size_t loops = std::max<std::size_t>(count, 1);
  slots_.reserve(loops);
  for (std::size_t i = 0; i < loops; ++i) {
    EventLoopSettings named = settings;
    named.name = settings.name + " " + std::to_string(i + 1);
    // The count is shared with the leases, so one can still lower it after the set is gone.
    slots_.push_back(Slot{std::make_shared<EventLoop>(monitor, std::move(named)),
                          std::make_shared<LoopLease::Count>(0)});
  }
}

ReaderLoops::~ReaderLoops() {
  Stop();
}

LoopLease ReaderLoops::Place() {
  // Held across both the search and the increment, so the next caller sees this device counted.
  const common::MutexLock lock(placing_);
  // min_element keeps the first of equals: ties go to the lowest index.
  const auto least =
      std::min_element(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
        // Leases lower counts without the lock. Relaxed order is enough, as a count only guides
        // placement and guards no other data.
        return a.devices->load(std::memory_order_relaxed) <
               b.devices->load(std::memory_order_relaxed);
      });
  least->devices->fetch_add(1, std::memory_order_relaxed);
  return LoopLease(least->loop, least->devices);
}

// The destructor calls this too, so it runs twice when the owner has already stopped the loops.
void ReaderLoops::Stop() {
  for (const Slot& slot : slots_)
    slot.loop->Stop();
}

}  // namespace rfid_agent::rfid
