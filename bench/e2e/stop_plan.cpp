/*
 * Holds one record per thing and one mutex for them all, so that when several threads call for the
 * same stop, the first successful send fills the record and later calls return false.
 */
#include "e2e/stop_plan.h"

#include <algorithm>

#include "e2e/commands.h"

namespace rfid_agent::bench {

StopPlan::StopPlan(GatewayDouble& gateway, std::vector<std::uint64_t> things)
    : gateway_(gateway), things_(std::move(things)), records_(things_.size()) {}

bool StopPlan::Stop(std::size_t thing, bool by_timer) {
  const common::MutexLock lock(mutex_);
  // at() throws for an unknown thing before anything is sent; things_ has the same length.
  StopRecord& record = records_.at(thing);
  if (record.sent) return false;
  record.action_id = "stop-" + std::to_string(things_[thing]);
  // Sent under the lock, so the record is complete before its acknowledgement can be looked up.
  const std::optional<GatewayDouble::Sent> sent =
      gateway_.Send(ActionCommand(things_[thing], "stop_scan", record.action_id));
  // sent stays false here, so a later call tries again with the same action id.
  if (!sent) return false;
  record.sent = true;
  record.by_timer = by_timer;
  record.when = sent->when;
  record.command = sent->index;
  return true;
}

bool StopPlan::Sent(std::size_t thing) const {
  const common::MutexLock lock(mutex_);
  return records_.at(thing).sent;
}

std::size_t StopPlan::SentCount() const {
  const common::MutexLock lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(records_.begin(), records_.end(), [](const StopRecord& r) { return r.sent; }));
}

std::vector<StopRecord> StopPlan::Records() const {
  const common::MutexLock lock(mutex_);
  return records_;
}

}  // namespace rfid_agent::bench
