#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace rfid_agent::device {

// Makes the gateway calls of every scan run, in the order they were queued, on one thread
// shared by the whole process: the reader loop never waits on a report, and a run's reports
// keep their order without a thread of its own.
class ReportThread {
 public:
  using Report = std::function<void()>;

  static ReportThread& Instance();

  // Runs report after every report queued before it. Never blocks.
  void Queue(Report report);

 private:
  ReportThread();
  ~ReportThread();
  void run(const std::stop_token& stop);

  std::mutex mutex_;
  std::condition_variable_any queued_;
  std::deque<Report> reports_;  // guarded by mutex_
  std::jthread thread_;         // last member: started after, stopped before the rest
};

}  // namespace rfid_agent::device
