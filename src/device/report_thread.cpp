/*
 * Runs queued callbacks on one background thread, taking lanes from two queues, the urgent one
 * first. Queue enters a lane when it gets work and run takes all its reports in one go. Lanes
 * change only under mutex_, but the reports run with it released, so a report may itself call
 * Queue.
 */
#include "device/report_thread.h"

namespace rfid_agent::device {

ReportThread& ReportThread::Instance() {
  static ReportThread instance;
  return instance;
}

ReportThread::ReportThread() : thread_([this](const std::stop_token& stop) { run(stop); }) {}

ReportThread::~ReportThread() {
  thread_.request_stop();
  thread_.join();
}

void ReportThread::Queue(const std::shared_ptr<Lane>& lane, Report report, bool urgent) {
  bool wake = false;
  {
    const common::MutexLock lock(mutex_);
    lane->reports.push_back(std::move(report));
    // Taken once per lane: after that its urgent flag sends later reports to urgent_ through the
    // branch below.
    if (urgent && !lane->urgent) {
      lane->urgent = true;
      // Also when it waits among the others already: served from here first, then skipped there.
      urgent_.push_back(lane);
      lane->queued = true;
      wake = true;
    } else if (!lane->queued) {
      lane->queued = true;
      (lane->urgent ? urgent_ : normal_).push_back(lane);
      wake = true;
    }
  }
  // Notified after the lock is released, so the woken thread does not run straight into a held
  // mutex. One notification is enough because run is the only waiter.
  if (wake) queued_.notify_one();
}

void ReportThread::run(const std::stop_token& stop) {
  std::deque<Report> batch;
  while (true) {
    std::shared_ptr<Lane> lane;
    {
      common::MutexLock lock(mutex_);
      const bool queued = lock.Wait(queued_, stop, [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
        return !urgent_.empty() || !normal_.empty();
      });
      if (!queued) return;
      std::deque<std::shared_ptr<Lane>>& from = urgent_.empty() ? normal_ : urgent_;
      lane = std::move(from.front());
      from.pop_front();
      if (lane->reports.empty()) continue;  // served already, from the other queue
      // batch is empty here, so the swap leaves the lane empty and ready for new reports while
      // these run.
      batch.swap(lane->reports);
      lane->queued = false;
    }
    for (Report& report : batch)
      report();
    batch.clear();
    {
      // Reports queued while these ran: the lane takes its turn again.
      const common::MutexLock lock(mutex_);
      if (!lane->reports.empty() && !lane->queued) {
        lane->queued = true;
        (lane->urgent ? urgent_ : normal_).push_back(lane);
      }
    }
  }
}

}  // namespace rfid_agent::device
