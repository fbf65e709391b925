/*
 * Keeps one queue of reports per thing and starts their calls from a single dispatcher thread.
 * Submitting adds a report to its thing's lane under mutex_ and, if nothing of that thing is in
 * flight, puts the thing's id in ready_ and wakes the dispatcher. The dispatcher takes one report
 * from the lane at the front of ready_ and starts its call with the lock released. The call's
 * completion comes back through finished(), which puts the lane in ready_ again or erases it once
 * nothing waits.
 */
#include "rpc/thing_outbox.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace rfid_agent::rpc {

PendingListReport::PendingListReport(std::shared_ptr<const protoutils::EncodedList> list,
                                     std::size_t count, StartListCall start)
    : list_(std::move(list)), count_(count), start_(std::move(start)) {}

bool PendingListReport::Absorb(const protoutils::EncodedList& list, std::size_t count) {
  if (list_.get() != &list) return false;
  // The maximum lets reports arrive out of order: a waiting count of 5 becomes 8 when 8 comes in,
  // and a late 6 leaves it at 8.
  count_ = std::max(count_, count);
  return true;
}

void PendingListReport::Start(std::shared_ptr<outbound::Token> token, CallFinished finished) const {
  start_(*list_, count_, std::move(token), std::move(finished));
}

ThingOutbox::ThingOutbox() : dispatcher_([this](const std::stop_token& stop) { dispatch(stop); }) {}

ThingOutbox::~ThingOutbox() {
  dispatcher_.request_stop();
  // Joined before the lanes are emptied, so the dispatcher can no longer take a report whose token
  // is cancelled below.
  dispatcher_.join();
  std::vector<std::shared_ptr<outbound::Token>> abandoned;
  {
    const common::MutexLock lock(mutex_);
    for (auto& [thingId, lane] : lanes_) {
      for (Pending& pending : lane.waiting)
        abandoned.push_back(std::move(pending.token));
    }
  }
  // Completed after the lock is released, so nothing that Done sets off runs under mutex_. Tokens
  // of started calls have already left their lanes and are not among these.
  for (const auto& token : abandoned)
    token->Done(nullptr, common::ErrCanceled);
}

std::shared_ptr<outbound::Token> ThingOutbox::mergeLocked(std::uint64_t thingId,
                                                          const protoutils::EncodedList& list,
                                                          std::size_t count) {
  const auto found = lanes_.find(thingId);
  // A lane can exist with nothing waiting while its only report is in flight. That report can take
  // no newer count, so the caller queues a new one.
  if (found == lanes_.end() || found->second.waiting.empty()) return nullptr;
  // Only the last waiting report may take a newer count: merging into an earlier one would send
  // the newer entries before reports made in between.
  Pending& last = found->second.waiting.back();
  auto* const listReport = std::get_if<PendingListReport>(&last.report);
  if (listReport == nullptr || !listReport->Absorb(list, count)) return nullptr;
  return last.token;
}

std::shared_ptr<outbound::Token> ThingOutbox::queueLocked(
    std::uint64_t thingId, std::variant<StartCall, PendingListReport> report) {
  Lane& lane = lanes_[thingId];
  std::shared_ptr<outbound::Token> token = outbound::NewToken();
  lane.waiting.push_back({token, std::move(report)});
  markReadyLocked(thingId, lane);
  return token;
}

std::shared_ptr<outbound::Token> ThingOutbox::Submit(std::uint64_t thingId, StartCall start) {
  const common::MutexLock lock(mutex_);
  return queueLocked(thingId, std::move(start));
}

void ThingOutbox::markReadyLocked(std::uint64_t thingId, Lane& lane) {
  // Keeps an id in ready_ at most once, and never while its call is in flight. Three reports made
  // in a row add the id once; the second and third follow through finished().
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
    // at() finds the lane because only finished() erases lanes while the dispatcher runs, and only
    // those with nothing waiting, which a lane in ready_ never is.
    Lane& lane = lanes_.at(thingId);
    lane.ready = false;
    Pending next = std::move(lane.waiting.front());
    lane.waiting.pop_front();
    // Set before unlocking, since the call may end before its start returns. For the same reason
    // lane is not used after the unlock: finished() may have erased it.
    lane.inFlight = true;
    lock.Unlock();
    {
      const common::BusyScope busy(heartbeat_);
      CallFinished finished = [this, thingId] { this->finished(thingId); };
      if (const auto* listReport = std::get_if<PendingListReport>(&next.report)) {
        listReport->Start(std::move(next.token), std::move(finished));
      } else {
        std::get<StartCall>(next.report)(std::move(next.token), std::move(finished));
      }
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
  // A lane has at most one call in flight, so counting lanes counts calls.
  return static_cast<std::size_t>(std::count_if(
      lanes_.begin(), lanes_.end(), [](const auto& entry) { return entry.second.inFlight; }));
}

}  // namespace rfid_agent::rpc
