#pragma once

// Per-thing counts: one ThingMetrics per reader thing, owned by its device and listed in a
// ThingRegistry for the metrics endpoint to walk when it is scraped. The tag path only bumps its
// own thing's atomics (relaxed, lock-free); the registry's lock is taken when a thing comes or
// goes and at a scrape, never per read. The series a scrape shows are bounded by the things held.

#include <absl/base/thread_annotations.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "metrics/metrics.h"

namespace rfid_agent::metrics {

// One thing's counts. Every member may be read and bumped from any thread.
class ThingMetrics {
 public:
  explicit ThingMetrics(std::uint64_t thingId) noexcept : thingId_(thingId) {}
  ThingMetrics(const ThingMetrics&) = delete;
  ThingMetrics& operator=(const ThingMetrics&) = delete;

  std::uint64_t ThingId() const noexcept { return thingId_; }

  // The reader's address as configured; empty until a connect has read it.
  void SetAddress(std::string_view address) ABSL_LOCKS_EXCLUDED(mutex_);
  std::string Address() const ABSL_LOCKS_EXCLUDED(mutex_);

  // The thing state last reported (Other: a state outside the four).
  void SetState(ReaderState state) noexcept { state_.store(state, std::memory_order_relaxed); }
  ReaderState State() const noexcept { return state_.load(std::memory_order_relaxed); }

  // Whether a scan run is reading.
  void SetScanning(bool scanning) noexcept { scanning_.store(scanning, std::memory_order_relaxed); }
  bool Scanning() const noexcept { return scanning_.load(std::memory_order_relaxed); }

  // When the reader last sent a tag; the epoch (zero) until it has.
  void SetLastRead(std::chrono::system_clock::time_point when) noexcept {
    lastReadMillis_.store(
        std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count(),
        std::memory_order_relaxed);
  }
  std::chrono::system_clock::time_point LastRead() const noexcept {
    return std::chrono::system_clock::time_point(
        std::chrono::milliseconds(lastReadMillis_.load(std::memory_order_relaxed)));
  }

  // Tags the reader sent during scans; those dropped (outside a window, the gateway far behind,
  // a full list or presence set); those left out by the thing's filters.
  Counter reads;
  Counter readsDropped;
  Counter readsFiltered;
  // Connects asked for by the gateway, and reconnection attempts of a recovery, by result.
  std::array<Counter, SizeOf<Outcome>()> connects;
  std::array<Counter, SizeOf<Outcome>()> recoveries;

 private:
  const std::uint64_t thingId_;
  std::atomic<ReaderState> state_{ReaderState::Offline};
  std::atomic<bool> scanning_{false};
  std::atomic<std::int64_t> lastReadMillis_{0};
  mutable common::Mutex mutex_;
  std::string address_ ABSL_GUARDED_BY(mutex_);
};

// The things whose counts are shown. A thing id is listed once: a thing added again replaces the
// counts listed for it, and removing counts no longer listed changes nothing.
class ThingRegistry {
 public:
  constexpr ThingRegistry() = default;
  ThingRegistry(const ThingRegistry&) = delete;
  ThingRegistry& operator=(const ThingRegistry&) = delete;

  void Add(std::shared_ptr<const ThingMetrics> thing) ABSL_LOCKS_EXCLUDED(mutex_);
  void Remove(const ThingMetrics& thing) ABSL_LOCKS_EXCLUDED(mutex_);
  // The things listed now, by thing id.
  std::vector<std::shared_ptr<const ThingMetrics>> List() const ABSL_LOCKS_EXCLUDED(mutex_);

 private:
  mutable common::Mutex mutex_;
  std::vector<std::shared_ptr<const ThingMetrics>> things_ ABSL_GUARDED_BY(mutex_);
};

// A thing's counts listed in a registry from construction until Release (or the end).
class ThingRegistration {
 public:
  ThingRegistration() = default;
  ThingRegistration(ThingRegistry& registry, std::shared_ptr<const ThingMetrics> thing);
  ~ThingRegistration() { Release(); }
  ThingRegistration(const ThingRegistration&) = delete;
  ThingRegistration& operator=(const ThingRegistration&) = delete;

  // The thing leaves the registry; again changes nothing. Thread-safe.
  void Release() noexcept;

 private:
  ThingRegistry* registry_ = nullptr;
  const ThingMetrics* thing_ = nullptr;
  std::atomic<bool> released_{false};
};

// The process's registry. Constant-initialised, so no start-up order matters.
inline constinit ThingRegistry processThings{};
inline ThingRegistry& Things() noexcept {
  return processThings;
}

}  // namespace rfid_agent::metrics
