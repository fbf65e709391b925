#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "outbound/wait_token.h"
#include "protoutils/encoded_text_list.h"
#include "rfid/protocol/payloads/tag.h"

namespace rfid_agent::device {

class eRfid;

// One scan run of a device: a supervisor thread that owns the run from start to clean-up and
// publishes what it sees, and a reading thread that opens the reading and idle windows. Every
// thread of the run tests this run's own context only.
//
// Per tag, the reading thread copies the EPC into a reused queue slot and the supervisor appends
// it to the window's list, kept encoded. The supervisor reports the list after each batch it
// takes from the queue; the report merges into one still waiting for the gateway. No work per
// tag grows with the window. A window opens only once the last list of the window before has
// reached the gateway, so a gateway that falls behind holds the reader back instead of piling
// up reports.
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
  // A tag waiting for the supervisor. Slots are reused, so once their texts have grown to an
  // EPC's length, queuing a tag allocates nothing.
  struct QueuedTag {
    std::string epc;
    std::uint64_t window = 0;
  };

  void supervise();
  void read(const Settings& settings);
  void onTag(const rfid::protocol::payloads::Tag& tag);
  // Logs how many tags the burst of drops that just ended cost.
  void reportDropped(std::uint64_t dropped) const;
  // Lists the first count tags of batch_ and reports each window's list after each tag.
  void listTags(std::uint64_t thingId, std::size_t count);
  // Waits until the supervisor has listed every tag read so far and the gateway has taken the
  // last list reported; false when the run ended first.
  bool awaitListed();
  // Starts a new reading window: its tags go into a list of their own.
  void openWindow();
  // Hands a scan failure to the supervisor; dropped once it no longer listens.
  void handOver(common::Error error);
  void cleanUp();

  eRfid& device_;
  const common::ContextPtr context_;
  const common::CancelFunc cancel_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<QueuedTag> queue_;  // guarded by mutex_; the first queued_ slots wait
  std::size_t queued_ = 0;        // guarded by mutex_
  std::uint64_t window_ = 0;      // guarded by mutex_
  // Tags taken into the queue, and those of them the supervisor has listed.
  std::uint64_t accepted_ = 0;             // guarded by mutex_
  std::uint64_t listed_ = 0;               // guarded by mutex_
  outbound::WaitTokenPtr lastListReport_;  // guarded by mutex_
  // Tags dropped since the queue last had room; the first of a burst is reported.
  std::uint64_t dropped_ = 0;  // guarded by mutex_
  common::Error scanError_;    // guarded by mutex_
  bool listening_ = true;      // guarded by mutex_
  bool finished_ = false;      // guarded by mutex_

  // The supervisor's own: the batch it lists (swapped with queue_), and the list of the window
  // it lists. Each tag carries its window, so a tag always ends up in its own window's list.
  std::vector<QueuedTag> batch_;
  std::uint64_t listedWindow_ = 0;
  std::shared_ptr<protoutils::EncodedTextList> scannedTags_;

  std::jthread supervisor_;
};

}  // namespace rfid_agent::device
