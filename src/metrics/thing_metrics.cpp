/*
 * Keeps a list of shared per-thing counts, sorted by thing id, that a scrape can copy and walk. A
 * registration adds its thing on construction and removes it at most once. The registry must
 * outlive its registrations, which hold a plain pointer to it.
 */
#include "metrics/thing_metrics.h"

#include <algorithm>
#include <utility>

namespace rfid_agent::metrics {

void ThingMetrics::SetAddress(std::string_view address) {
  const common::MutexLock lock(mutex_);
  if (address_ != address) address_ = address;
}

std::string ThingMetrics::Address() const {
  const common::MutexLock lock(mutex_);
  return address_;
}

void ThingRegistry::Add(std::shared_ptr<const ThingMetrics> thing) {
  const common::MutexLock lock(mutex_);
  // Finds the first id not below the new one: with 3 and 7 listed, 5 goes in between, while 7
  // replaces the entry it finds.
  const auto at = std::lower_bound(things_.begin(), things_.end(), thing->ThingId(),
                                   [](const std::shared_ptr<const ThingMetrics>& listed,
                                      std::uint64_t id) { return listed->ThingId() < id; });
  if (at != things_.end() && (*at)->ThingId() == thing->ThingId()) {
    *at = std::move(thing);
  } else {
    things_.insert(at, std::move(thing));
  }
}

void ThingRegistry::Remove(const ThingMetrics& thing) {
  const common::MutexLock lock(mutex_);
  // Compares objects, not ids, so a late removal of replaced counts leaves their successor listed.
  std::erase_if(things_, [&thing](const std::shared_ptr<const ThingMetrics>& listed) {
    return listed.get() == &thing;
  });
}

std::vector<std::shared_ptr<const ThingMetrics>> ThingRegistry::List() const {
  const common::MutexLock lock(mutex_);
  // The copied pointers keep the counts alive after the lock is released, even if a thing is
  // removed meanwhile.
  return things_;
}

ThingRegistration::ThingRegistration(ThingRegistry& registry,
                                     std::shared_ptr<const ThingMetrics> thing)
    : registry_(&registry), thing_(thing.get()) {
  registry.Add(std::move(thing));
}

void ThingRegistration::Release() noexcept {
  if (registry_ == nullptr || released_.exchange(true)) return;
  registry_->Remove(*thing_);
}

}  // namespace rfid_agent::metrics
