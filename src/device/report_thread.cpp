#include "device/report_thread.h"

#include <vector>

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

void ReportThread::Queue(Report report) {
  bool wasEmpty = false;
  {
    const std::lock_guard lock(mutex_);
    wasEmpty = reports_.empty();
    reports_.push_back(std::move(report));
  }
  // The thread takes everything queued at once, so only an empty queue can have it asleep.
  if (wasEmpty) queued_.notify_one();
}

void ReportThread::run(const std::stop_token& stop) {
  std::deque<Report> batch;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      if (!queued_.wait(lock, stop, [this] { return !reports_.empty(); })) return;
      batch.swap(reports_);
    }
    for (Report& report : batch)
      report();
    batch.clear();
  }
}

}  // namespace rfid_agent::device
