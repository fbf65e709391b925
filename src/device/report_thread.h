#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <thread>

#include "common/mutex.h"

namespace rfid_agent::device {

// Makes the gateway calls of every scan run on one thread shared by the whole process: the
// reader loop never waits on a report, and a run's reports keep their order without a thread of
// its own.
//
// Each run queues into a lane of its own; the thread serves lanes in turn, a lane's reports in
// the order they were queued. A lane whose run is ending goes ahead of the others, so a stop
// waits for its own run's reports only, never for the lists of every other reader.
class ReportThread {
 public:
  using Report = std::function<void()>;

  // The reports of one run. Made by Lane(); opaque to its holder.
  class Lane {
   private:
    friend class ReportThread;
    std::deque<Report> reports;  // guarded by the thread's mutex
    bool queued = false;         // guarded by the thread's mutex: in normal_ or urgent_
    bool urgent = false;         // guarded by the thread's mutex
  };

  static ReportThread& Instance();
  static std::shared_ptr<Lane> NewLane() { return std::make_shared<Lane>(); }

  // Runs report after every report queued before it in the lane. urgent: the lane goes ahead of
  // the others from now on (a run's end). Never blocks.
  void Queue(const std::shared_ptr<Lane>& lane, Report report, bool urgent = false);

 private:
  ReportThread();
  ~ReportThread();
  void run(const std::stop_token& stop);

  common::Mutex mutex_;
  std::condition_variable_any queued_;
  std::deque<std::shared_ptr<Lane>> urgent_ ABSL_GUARDED_BY(mutex_);
  std::deque<std::shared_ptr<Lane>> normal_ ABSL_GUARDED_BY(mutex_);
  std::jthread thread_;  // last member: started after, stopped before the rest
};

}  // namespace rfid_agent::device
