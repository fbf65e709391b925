#include "device/window_report.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "common/clock.h"
#include "common/log.h"
#include "device/erfid.h"
#include "device/scan_mode.h"
#include "metrics/metrics.h"

namespace rfid_agent::device {

namespace log = common::log;

class WindowReport::Ledger {
 public:
  explicit Ledger(std::uint64_t thingId) : thingId_(thingId) {}

  // On the thread that completes a report's call. Reads the gateway did not take, and had not
  // taken in an earlier report of the window, are counted and logged once.
  void Answered(std::size_t count, bool delivered) {
    std::size_t before = delivered_.load();
    while (before < count && !delivered_.compare_exchange_weak(before, count)) {
    }
    if (delivered || before >= count) return;
    metrics::Agent().tagsUndelivered.Add(count - before);
    log::Warn("Tag reads not delivered to the gateway",
              {log::Uint("thing-id", thingId_), log::Uint("reads", count - before)});
  }

 private:
  const std::uint64_t thingId_;
  // Reads of the window the gateway has taken, or that were counted as lost.
  std::atomic<std::size_t> delivered_{0};
};

WindowReport::WindowReport(eRfid& device, rfid::EventLoop& loop,
                           std::chrono::nanoseconds reportInterval, ScanReportSettings settings,
                           std::shared_ptr<Presence> presence, std::function<void()> onListed,
                           std::function<void()> onStable)
    : device_(device),
      loop_(loop),
      reportInterval_(reportInterval),
      settings_(std::move(settings)),
      presence_(std::move(presence)),
      onListed_(std::move(onListed)),
      onStable_(std::move(onStable)) {}

void WindowReport::Open() {
  ++window_;
  if (settings_.mode == ScanReportMode::Records) {
    texts_ = nullptr;
    records_ = std::make_shared<protoutils::RecordList>(device_.scanListCapacity_);
    list_ = records_;
  } else {
    records_ = nullptr;
    texts_ = std::make_shared<protoutils::EncodedTextList>(device_.scanListCapacity_);
    list_ = texts_;
  }
  ledger_ = std::make_shared<Ledger>(device_.ThingId());
  submitted_ = 0;
  answered_ = 0;
  reports_ = 0;
  reportsAnswered_ = 0;
  refreshed_ = false;
  unreportedSince_.reset();
  recordAt_.clear();
  waitedFor_ = false;
  paceTimer_.Cancel();
  nextReportAt_ = {};
  listed_.clear();
  stableTimer_.Cancel();
  presenceFullWarned_ = false;
  if (presence_) presence_->Resume(loop_);
}

void WindowReport::OnTag(const rfid::protocol::payloads::Tag& tag) {
  if (!settings_.filter.Admits(tag)) {
    metrics::Agent().tagsFiltered.Add();
    device_.thingMetrics_->readsFiltered.Add();
    return;
  }
  if (presence_ && !presence_->OnRead(tag, readMillis())) {
    countDropped();
    if (presenceFullWarned_) return;
    presenceFullWarned_ = true;
    log::Warn("Presence set full", {log::Uint("thing-id", device_.ThingId()),
                                    log::Uint("tracked", PresenceTracker::kDefaultCapacity),
                                    log::String("discarding tag", tag.EPC)});
    return;
  }
  if (settings_.mode == ScanReportMode::Unique && listed_.contains(tag.EPC)) return;
  if (records_) {
    if (const auto found = recordAt_.find(tag.EPC); found != recordAt_.end()) {
      records_->Read(found->second, tag.RSSI, readMillis());
      refreshed_ = true;
      return;
    }
  }
  if (append(tag)) {
    if (dropped_ > 0) logDropped();
    return;
  }
  countDropped();
  // Only the first drop of a burst is reported: a report per drop would load the gateway link
  // just when it is behind, and so feed the overload.
  if (dropped_++ > 0) return;
  log::Warn("Tags buffer full", {log::String("discarding tag", tag.EPC)});
  device_.publish({{std::string(kReaderProperty), TagsBufferFullText(tag.EPC)}});
}

std::int64_t WindowReport::readMillis() {
  if (!batchMillis_) batchMillis_ = common::UnixMilli();
  return *batchMillis_;
}

void WindowReport::countDropped() const {
  metrics::Agent().tagsDropped.Add();
  device_.thingMetrics_->readsDropped.Add();
}

bool WindowReport::append(const rfid::protocol::payloads::Tag& tag) {
  // The read joins the list unless the gateway lags or the list is full: the gateway would refuse
  // a longer list, and the refused call would end the connection and every scan with it.
  if (submitted_ - answered_ >= kUnacknowledgedLimit) return false;
  if (records_) {
    const std::optional<std::size_t> at = records_->Add(tag.EPC, tag.RSSI, readMillis());
    if (!at) return false;
    recordAt_.emplace(tag.EPC, *at);
    if (!unreportedSince_) unreportedSince_ = rfid::EventLoop::Clock::now();
  } else {
    if (!texts_->Append(tag.EPC)) return false;
    if (!unreportedSince_) unreportedSince_ = rfid::EventLoop::Clock::now();
    if (settings_.mode != ScanReportMode::Unique) return true;
    listed_.insert(tag.EPC);
  }
  if (settings_.stableAfter > std::chrono::milliseconds::zero()) {
    stableTimer_ = rfid::LoopTimer(loop_, rfid::EventLoop::Clock::now() + settings_.stableAfter,
                                   [this] { onStable_(); });
  }
  return true;
}

bool WindowReport::reportable() const {
  return list_->Size() > submitted_ ||
         (refreshed_ && reportInterval_ > std::chrono::nanoseconds::zero());
}

void WindowReport::OnBatchEnd() {
  batchMillis_.reset();
  if (!reportable() || paceTimer_.Armed()) return;
  const auto now = rfid::EventLoop::Clock::now();
  if (now < nextReportAt_) {
    // The paced report takes these reads and every one until then.
    paceTimer_ = rfid::LoopTimer(loop_, nextReportAt_, [this] { OnBatchEnd(); });
    return;
  }
  if (reportInterval_ > std::chrono::nanoseconds::zero()) nextReportAt_ = now + reportInterval_;
  submit();
}

void WindowReport::Close() {
  paceTimer_.Cancel();
  stableTimer_.Cancel();
  if (presence_) presence_->Pause();
  submit();
}

void WindowReport::Unheard() {
  if (presence_) presence_->Pause();
}

bool WindowReport::Listed() {
  waitedFor_ = list_->Size() > submitted_ || refreshed_ || reportsAnswered_ < reports_;
  return !waitedFor_;
}

void WindowReport::End() {
  paceTimer_.Cancel();
  stableTimer_.Cancel();
  if (presence_) presence_->Pause();
  if (dropped_ > 0) logDropped();
}

void WindowReport::logDropped() {
  log::Warn("Tags dropped while the buffer was full",
            {log::Uint("thing-id", device_.ThingId()), log::Uint("dropped", dropped_)});
  dropped_ = 0;
}

void WindowReport::submit() {
  const std::size_t count = list_->Size();
  // A window's end reports the records' final figures, whatever the pace.
  if (count <= submitted_ && !refreshed_) return;
  const std::size_t newlyCarried = count - submitted_;
  const std::optional<rfid::EventLoop::Clock::time_point> since = unreportedSince_;
  unreportedSince_.reset();
  submitted_ = count;
  refreshed_ = false;
  const std::uint64_t report = ++reports_;
  // The newest list of the window: everything read up to now, in one report.
  const outbound::WaitTokenPtr token =
      device_.publishList(device_.ThingId(), kScanProperty, list_, count);
  if (!token) {
    answered(window_, count, report);
    return;
  }
  // The loop held, not referred to: the call may complete after the run, and the connection
  // that owns the loop, have ended (the stopped loop then drops the news).
  token->OnComplete([weak = weak_from_this(), loop = device_.loop_, ledger = ledger_,
                     window = window_, count, report, newlyCarried, since](const api::Ack& ack) {
    const bool delivered = ack.status() == api::SUCCESS;
    ledger->Answered(count, delivered);
    // One observation per report, weighted by the entries it was the first to carry: each
    // acknowledged read counts once, at the age of the oldest read among them.
    if (delivered && since && newlyCarried > 0) {
      metrics::Agent().readAcknowledgements.Observe(rfid::EventLoop::Clock::now() - *since,
                                                    newlyCarried);
    }
    loop->Post([weak, window, count, report] {
      if (const auto self = weak.lock()) self->answered(window, count, report);
    });
  });
}

void WindowReport::answered(std::uint64_t window, std::size_t count, std::uint64_t report) {
  if (window != window_ || report <= reportsAnswered_) return;
  answered_ = std::max(answered_, count);
  reportsAnswered_ = report;
  if (waitedFor_ && Listed()) onListed_();
}

}  // namespace rfid_agent::device
