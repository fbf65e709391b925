#include "device/scan_run.h"

#include <utility>

#include "common/log.h"
#include "device/erfid.h"
#include "device/reachability.h"
#include "device/scan_mode.h"
#include "metrics/metrics.h"
#include "protoutils/thing_state.h"

namespace rfid_agent::device {

namespace log = common::log;

namespace {

// The device's end interrupts the link, and the run may see the failed wait before its own
// context is cancelled: that is the run's end, not a reader fault.
bool Interrupted(const common::Error& error) {
  return error.Is(common::ErrCanceled);
}

// Reading windows in a row in which the reader sent nothing, not even the answer to the stop.
constexpr int kSilentWindowsLimit = 3;
const common::Error ErrReaderSilent =
    common::Error::New("reader answered nothing for 3 reading windows in a row");

}  // namespace

ScanRun::ScanRun(eRfid& device, common::ContextPtr context, common::CancelFunc cancel)
    : device_(device),
      context_(std::move(context)),
      cancel_(std::move(cancel)),
      queue_(kTagQueueCapacity),
      batch_(kTagQueueCapacity) {}

ScanRun::~ScanRun() {
  cancel_();
  WaitFinished();
}

void ScanRun::Start() {
  supervisor_ = std::jthread([this] { supervise(); });
}

void ScanRun::WaitFinished() {
  if (!supervisor_.joinable()) return;
  {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return finished_; });
  }
  if (supervisor_.get_id() != std::this_thread::get_id()) supervisor_.join();
}

void ScanRun::supervise() {
  const Settings settings{device_.Duration(), device_.Interval(), device_.IsContinuous()};
  device_.publish({{std::string(kScanProperty), nullptr}});

  const common::Registration wakeOnEnd = context_->OnDone([this] {
    const std::lock_guard lock(mutex_);
    wake_.notify_all();
  });
  std::jthread reader([this, settings] { read(settings); });

  const std::uint64_t thingId = device_.ThingId();
  while (true) {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return queued_ > 0 || scanError_ || context_->Done(); });
    // Tags accepted while the run was active are published even when the run has just ended:
    // a single scan ends itself right after its window, and its last tags must not be lost.
    if (queued_ > 0) {
      queue_.swap(batch_);
      const std::size_t count = std::exchange(queued_, 0);
      lock.unlock();
      listTags(thingId, count);
      continue;
    }
    if (scanError_ && !context_->Done()) {
      const common::Error error = scanError_;
      listening_ = false;
      lock.unlock();
      log::Error("Scan error",
                 {log::Uint("thing-id", thingId), log::String("err", error.Message())});
      if (!device_.linkFailed(error, true)) {
        device_.PublishState("error", {protoutils::WithError(error)});
      }
      device_.publish({{std::string(kReaderProperty), std::string(kReaderUnexpectedError)}});
      break;
    }
    listening_ = false;
    lock.unlock();
    log::Debug("Scan stopped", {log::Uint("thing-id", thingId)});
    break;
  }

  cancel_();
  reader.join();
  cleanUp();
}

void ScanRun::listTags(std::uint64_t thingId, std::size_t count) {
  // One report per batch and window: every tag of the batch is in it, and a report per tag
  // would only merge into this one before it could go out.
  outbound::WaitTokenPtr report;
  const auto publish = [&] {
    if (scannedTags_) {
      report = device_.publishList(thingId, kScanProperty, scannedTags_, scannedTags_->Size());
    }
  };
  for (std::size_t i = 0; i < count; ++i) {
    const QueuedTag& tag = batch_[i];
    if (!scannedTags_ || tag.window != listedWindow_) {
      if (i > 0) publish();
      listedWindow_ = tag.window;
      scannedTags_ = std::make_shared<protoutils::EncodedTextList>();
    }
    scannedTags_->Append(tag.epc);
  }
  if (count > 0) publish();
  {
    const std::lock_guard lock(mutex_);
    listed_ += count;
    lastListReport_ = std::move(report);
  }
  wake_.notify_all();
}

void ScanRun::cleanUp() {
  if (const auto client = device_.linkClient()) (void)client->ScanStop();
  device_.publish({{std::string(kModeProperty), CreateScanModeValue(kStopScan, 0, 0)},
                   {std::string(kReaderProperty), std::string(kReaderInactive)}});
  std::uint64_t dropped = 0;
  {
    const std::lock_guard lock(mutex_);
    finished_ = true;
    queued_ = 0;
    dropped = std::exchange(dropped_, 0);
  }
  wake_.notify_all();
  if (dropped > 0) reportDropped(dropped);
}

void ScanRun::onTag(const rfid::protocol::payloads::Tag& tag) {
  if (context_->Done()) return;
  metrics::AgentMetrics& counts = metrics::Agent();
  counts.tagReads.Add();
  std::unique_lock lock(mutex_);
  if (queued_ < kTagQueueCapacity) {
    QueuedTag& slot = queue_[queued_++];
    slot.epc.assign(tag.EPC);
    slot.window = window_;
    ++accepted_;
    // Only an empty queue can have the supervisor waiting for it.
    const bool wasEmpty = queued_ == 1;
    const std::uint64_t dropped = std::exchange(dropped_, 0);
    lock.unlock();
    if (wasEmpty) wake_.notify_all();
    if (dropped > 0) reportDropped(dropped);
    return;
  }
  // Only the first drop of a burst is reported: a report per drop would load the gateway link
  // and the supervisor just when they are behind, and so feed the overload.
  const bool first = dropped_++ == 0;
  lock.unlock();
  counts.tagsDropped.Add();
  if (!first) return;
  log::Warn("Tags buffer full", {log::String("discarding tag", tag.EPC)});
  device_.publish({{std::string(kReaderProperty), TagsBufferFullText(tag.EPC)}});
}

void ScanRun::reportDropped(std::uint64_t dropped) const {
  log::Warn("Tags dropped while the buffer was full",
            {log::Uint("thing-id", device_.ThingId()), log::Uint("dropped", dropped)});
}

bool ScanRun::awaitListed() {
  outbound::WaitTokenPtr lastReport;
  {
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [this] { return listed_ == accepted_ || context_->Done(); });
    if (context_->Done()) return false;
    lastReport = std::exchange(lastListReport_, nullptr);
  }
  // A failed call completes the report as well: the connection's end is handled elsewhere.
  return !lastReport || lastReport->Await(context_);
}

void ScanRun::openWindow() {
  const std::lock_guard lock(mutex_);
  ++window_;
}

void ScanRun::handOver(common::Error error) {
  {
    const std::lock_guard lock(mutex_);
    if (!listening_) return;
    scanError_ = std::move(error);
  }
  wake_.notify_all();
}

void ScanRun::read(const Settings& settings) {
  const auto client = device_.linkClient();
  if (!client) {
    cancel_();
    return;
  }
  bool heard = false;
  const rfid::TagCallback callback = [this, &heard](const rfid::protocol::payloads::Tag& tag) {
    heard = true;
    onTag(tag);
  };
  int silentWindows = 0;
  while (!context_->Done()) {
    openWindow();
    device_.publish({{std::string(kReaderProperty), ReadingForText(settings.duration)}});

    heard = false;
    const auto [window, endWindow] = common::WithTimeout(context_, settings.duration);
    const rfid::ScanResult result = client->Scan(window, callback);
    endWindow();
    if (result.error) {
      if (Interrupted(result.error)) {
        cancel_();
      } else {
        handOver(result.error);
      }
      return;
    }

    // Tags the reader sent before it took the stop were read in this window and join its list.
    const common::Error stopError = client->EndScan(callback);
    if (!stopError && !context_->Done()) device_.linkProven();
    if (stopError && !Interrupted(stopError) && !context_->Done()) {
      if (const common::Error probeError =
              ProbeReader(context_, device_.Ip(), device_.readerPort_)) {
        cancel_();
        // A probe cut short by the run's end says nothing about the reader.
        if (!Interrupted(probeError) && !device_.linkFailed(probeError, true)) {
          device_.PublishState("error", {protoutils::WithError(probeError)});
        }
        return;
      }
    }
    // A reader that keeps its port open but answers nothing is noticed only where the agent
    // is to bring it back: elsewhere it stays as it always was.
    silentWindows = heard || !stopError ? 0 : silentWindows + 1;
    if (silentWindows == kSilentWindowsLimit && !context_->Done() &&
        device_.linkFailed(ErrReaderSilent, true)) {
      cancel_();
      return;
    }

    if (!settings.continuous || context_->Done()) {
      cancel_();
      return;
    }
    device_.publish({{std::string(kReaderProperty), IdleForText(settings.interval)}});
    const auto [idle, endIdle] = common::WithTimeout(context_, settings.interval);
    idle->Wait();
    endIdle();
    if (!awaitListed()) return;
  }
}

}  // namespace rfid_agent::device
