#include "rpc/thing_outbox.h"

#include <algorithm>
#include <utility>

namespace rfid_agent::rpc {

std::shared_ptr<Token> ThingOutbox::mergeLocked(Lane& lane, const void* list, std::size_t count) {
  // Only the last waiting report may take a newer list: merging into an earlier one would send
  // the newer entries before reports made in between.
  if (list == nullptr || lane.waiting.empty() || lane.waiting.back().list != list) return nullptr;
  OutboundReport& last = lane.waiting.back();
  last.listCount = std::max(last.listCount, count);
  return last.token;
}

std::shared_ptr<Token> ThingOutbox::TryMerge(std::uint64_t thingId, const void* list,
                                             std::size_t count) {
  const std::lock_guard lock(mutex_);
  const auto found = lanes_.find(thingId);
  if (found == lanes_.end()) return nullptr;
  return mergeLocked(found->second, list, count);
}

std::shared_ptr<Token> ThingOutbox::Submit(std::uint64_t thingId, OutboundReport report) {
  std::unique_lock lock(mutex_);
  Lane& lane = lanes_[thingId];
  if (auto merged = mergeLocked(lane, report.list, report.listCount)) return merged;
  if (!report.token) report.token = NewToken();
  std::shared_ptr<Token> token = report.token;
  lane.waiting.push_back(std::move(report));
  if (!lane.inFlight && !lane.starting) startNext(lock, thingId);
  return token;
}

void ThingOutbox::finished(std::uint64_t thingId) {
  std::unique_lock lock(mutex_);
  const auto found = lanes_.find(thingId);
  if (found == lanes_.end()) return;
  found->second.inFlight = false;
  if (!found->second.starting) startNext(lock, thingId);
}

void ThingOutbox::startNext(std::unique_lock<std::mutex>& lock, std::uint64_t thingId) {
  // lanes_ is node-based: the reference stays valid while other lanes come and go.
  Lane& lane = lanes_.at(thingId);
  lane.starting = true;
  while (!lane.inFlight && !lane.waiting.empty()) {
    OutboundReport next = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    lane.inFlight = true;
    lock.unlock();
    next.start(next, [this, thingId] { finished(thingId); });
    next = {};  // what the call captured goes now, outside the lock
    lock.lock();
  }
  lane.starting = false;
  if (!lane.inFlight && lane.waiting.empty()) lanes_.erase(thingId);
}

std::size_t ThingOutbox::Waiting() const {
  const std::lock_guard lock(mutex_);
  std::size_t waiting = 0;
  for (const auto& [thingId, lane] : lanes_)
    waiting += lane.waiting.size();
  return waiting;
}

std::size_t ThingOutbox::InFlight() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      lanes_.begin(), lanes_.end(), [](const auto& entry) { return entry.second.inFlight; }));
}

}  // namespace rfid_agent::rpc
