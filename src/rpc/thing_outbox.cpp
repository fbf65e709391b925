#include "rpc/thing_outbox.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace rfid_agent::rpc {

ThingOutbox::ThingOutbox() : dispatcher_([this](const std::stop_token& stop) { dispatch(stop); }) {}

ThingOutbox::~ThingOutbox() {
  dispatcher_.request_stop();
  dispatcher_.join();
  std::vector<std::shared_ptr<outbound::Token>> abandoned;
  {
    const common::MutexLock lock(mutex_);
    for (auto& [thingId, lane] : lanes_) {
      for (OutboundReport& report : lane.waiting)
        abandoned.push_back(std::move(report.token));
    }
  }
  for (const auto& token : abandoned)
    token->Done(nullptr, common::ErrCanceled);
}

std::shared_ptr<outbound::Token> ThingOutbox::mergeLocked(Lane& lane, const void* list,
                                                          std::size_t count) {
  // Only the last waiting report may take a newer list: merging into an earlier one would send
  // the newer entries before reports made in between.
  if (list == nullptr || lane.waiting.empty() || lane.waiting.back().list != list) return nullptr;
  OutboundReport& last = lane.waiting.back();
  last.listCount = std::max(last.listCount, count);
  return last.token;
}

std::shared_ptr<outbound::Token> ThingOutbox::TryMerge(std::uint64_t thingId, const void* list,
                                                       std::size_t count) {
  const common::MutexLock lock(mutex_);
  const auto found = lanes_.find(thingId);
  if (found == lanes_.end()) return nullptr;
  return mergeLocked(found->second, list, count);
}

std::shared_ptr<outbound::Token> ThingOutbox::Submit(std::uint64_t thingId, OutboundReport report) {
  const common::MutexLock lock(mutex_);
  Lane& lane = lanes_[thingId];
  if (auto merged = mergeLocked(lane, report.list, report.listCount)) return merged;
  if (!report.token) report.token = outbound::NewToken();
  std::shared_ptr<outbound::Token> token = report.token;
  lane.waiting.push_back(std::move(report));
  markReadyLocked(thingId, lane);
  return token;
}

void ThingOutbox::markReadyLocked(std::uint64_t thingId, Lane& lane) {
  if (lane.ready || lane.inFlight || lane.waiting.empty()) return;
  lane.ready = true;
  ready_.push_back(thingId);
  wake_.notify_one();
}

void ThingOutbox::finished(std::uint64_t thingId) {
  const common::MutexLock lock(mutex_);
  const auto found = lanes_.find(thingId);
  if (found == lanes_.end()) return;
  Lane& lane = found->second;
  lane.inFlight = false;
  if (lane.waiting.empty()) {
    lanes_.erase(found);
  } else {
    markReadyLocked(thingId, lane);
  }
}

void ThingOutbox::dispatch(const std::stop_token& stop) {
  common::MutexLock lock(mutex_);
  while (lock.Wait(wake_, stop,
                   [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return !ready_.empty(); })) {
    const std::uint64_t thingId = ready_.front();
    ready_.pop_front();
    Lane& lane = lanes_.at(thingId);
    lane.ready = false;
    OutboundReport next = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    lane.inFlight = true;
    lock.Unlock();
    {
      const common::BusyScope busy(heartbeat_);
      next.start(next, [this, thingId] { finished(thingId); });
      next = {};  // what the call captured goes now, outside the lock
    }
    lock.Lock();
  }
}

std::size_t ThingOutbox::Waiting() const {
  const common::MutexLock lock(mutex_);
  std::size_t waiting = 0;
  for (const auto& [thingId, lane] : lanes_)
    waiting += lane.waiting.size();
  return waiting;
}

std::size_t ThingOutbox::InFlight() const {
  const common::MutexLock lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      lanes_.begin(), lanes_.end(), [](const auto& entry) { return entry.second.inFlight; }));
}

}  // namespace rfid_agent::rpc
