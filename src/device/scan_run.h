#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "rfid/protocol/payloads/tag.h"

namespace rfid_agent::device {

class eRfid;

// One scan run of a device: a supervisor thread that owns the run from start to clean-up and
// publishes what it sees, and a reading thread that opens the reading and idle windows. Every
// thread of the run tests this run's own context only.
class ScanRun {
 public:
  // Tags waiting for the supervisor; further tags are dropped with a warning.
  static constexpr std::size_t kTagQueueCapacity = 1000;

  ScanRun(eRfid& device, common::ContextPtr context, common::CancelFunc cancel);
  // Ends the run and waits for its clean-up.
  ~ScanRun();
  ScanRun(const ScanRun&) = delete;
  ScanRun& operator=(const ScanRun&) = delete;

  void Start();
  bool Active() const { return !context_->Done(); }
  void Cancel() const { cancel_(); }
  // Waits until the clean-up has published the end of the run; at once for a run that
  // never started or has finished.
  void WaitFinished();

 private:
  struct Settings {
    std::chrono::nanoseconds duration{0};
    std::chrono::nanoseconds interval{0};
    bool continuous = false;
  };

  void supervise();
  void read(const Settings& settings);
  void onTag(const rfid::protocol::payloads::Tag& tag);
  // Starts a new reading window: its tags go into a list of their own.
  void openWindow();
  // Hands a scan failure to the supervisor; dropped once it no longer listens.
  void handOver(common::Error error);
  void publishScannedTag(std::uint64_t window, const std::string& epc);
  void cleanUp();

  eRfid& device_;
  const common::ContextPtr context_;
  const common::CancelFunc cancel_;

  std::mutex mutex_;
  std::condition_variable wake_;
  struct QueuedTag {
    rfid::protocol::payloads::Tag tag;
    std::uint64_t window = 0;
  };
  std::deque<QueuedTag> tags_;
  std::uint64_t window_ = 0;
  common::Error scanError_;
  bool listening_ = true;
  bool finished_ = false;

  // The supervisor's list of the EPCs of one window. Each tag carries the window it was read
  // in, so tags still queued when the next window opens end up in their own window's list.
  std::uint64_t listedWindow_ = 0;
  std::vector<std::string> scannedTags_;

  std::jthread supervisor_;
};

}  // namespace rfid_agent::device
