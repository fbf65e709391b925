#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "device/presence.h"
#include "device/scan_report_settings.h"
#include "protoutils/encoded_text_list.h"
#include "protoutils/record_list.h"
#include "rfid/event_loop.h"
#include "rfid/loop_timer.h"
#include "rfid/protocol/payloads/tag.h"

namespace rfid_agent::device {

class eRfid;

// What a scan run reports of its reading windows as the thing's "scan" property: each window's
// list of the EPCs read, appended in wire form as the tags come and encoded only when a report
// goes out; its pacing; the reads it has to drop; and what the gateway has acknowledged, which
// decides when the next window may open. Lives on the run's loop: every call, and the news of
// the gateway's answers (posted), run on the loop's thread, so it takes no lock.
//
// Its reports go straight to the thing's outbox lane, which keeps them in order with the rest of
// the thing's reports and lets a newer list of the window replace one still waiting.
class WindowReport final : public std::enable_shared_from_this<WindowReport> {
 public:
  // Reads of a window submitted but not acknowledged by the gateway past which further reads are
  // dropped with a warning: a gateway that far behind holds the reader back.
  static constexpr std::size_t kUnacknowledgedLimit = 10000;

  // reportInterval: the least time between two reports of a window (zero: every batch).
  // onListed: called once the window's last list has been answered, when the run waits for it.
  // onStable: called when the window has gone settings.stableAfter without a new EPC.
  // presence: the thing's, when it asks for presence events.
  WindowReport(eRfid& device, rfid::EventLoop& loop, std::chrono::nanoseconds reportInterval,
               ScanReportSettings settings, std::shared_ptr<Presence> presence,
               std::function<void()> onListed, std::function<void()> onStable);
  WindowReport(const WindowReport&) = delete;
  WindowReport& operator=(const WindowReport&) = delete;

  // A window opens: a list of its own, empty.
  void Open();
  // A read of the open window: left out by the filters, left out as a repeat (in "unique"), or
  // joins the list; dropped (reported once per burst) while the gateway lags or the list is full.
  void OnTag(const rfid::protocol::payloads::Tag& tag);
  // The reads that arrived together are in: reported now or, when paced, at the interval's end.
  void OnBatchEnd();
  // The window's end: whatever is not reported yet goes out now.
  void Close();
  // The link to the reader ended within the window: nothing is read for the rest of it, which
  // is then no reading time for presence.
  void Unheard();
  // Whether every read of the window has been reported and the gateway has answered the last
  // report (a failed call counts: the connection's end is handled elsewhere). When not, onListed
  // is called once that is so.
  bool Listed();
  // The run's end: a burst of drops still open is logged.
  void End();

 private:
  // What the gateway took of a window's list, kept apart from the report so that a call's
  // failure is still counted when it comes after the run has gone (the connection's end).
  class Ledger;

  // Reports the window's list as it is now, when it holds reads not reported yet.
  void submit();
  // The gateway has answered report number report, of count entries of window.
  void answered(std::uint64_t window, std::size_t count, std::uint64_t report);
  // Whether the list holds what no report has carried yet: new entries, or, when refreshes are
  // asked for, newer figures of its records.
  bool reportable() const;
  void logDropped();

  // The read joins the list; false when it has no room.
  bool append(const rfid::protocol::payloads::Tag& tag);
  // When the agent read the batch under way, in Unix milliseconds: the reads that arrived
  // together share one clock reading.
  std::int64_t readMillis();
  void countDropped() const;

  eRfid& device_;
  rfid::EventLoop& loop_;
  const std::chrono::nanoseconds reportInterval_;
  const ScanReportSettings settings_;
  const std::shared_ptr<Presence> presence_;
  const std::function<void()> onListed_;
  const std::function<void()> onStable_;

  std::uint64_t window_ = 0;
  // The window's "scan" list, as texts ("reads", "unique") or as records.
  std::shared_ptr<protoutils::EncodedList> list_;
  std::shared_ptr<protoutils::EncodedTextList> texts_;
  std::shared_ptr<protoutils::RecordList> records_;
  std::shared_ptr<Ledger> ledger_;
  // Of the window's list: entries reported and answered, reports made and answered, and
  // whether a record was read again since the last report.
  std::size_t submitted_ = 0;
  std::size_t answered_ = 0;
  std::uint64_t reports_ = 0;
  std::uint64_t reportsAnswered_ = 0;
  bool refreshed_ = false;
  bool waitedFor_ = false;
  // When the oldest entry no report has carried yet joined the list.
  std::optional<rfid::EventLoop::Clock::time_point> unreportedSince_;
  std::optional<std::int64_t> batchMillis_;
  // Pacing: the timer of the next paced report, and when the next report may go out.
  rfid::LoopTimer paceTimer_;
  rfid::EventLoop::Clock::time_point nextReportAt_{};
  // Reads dropped since the list last had room; the first of a burst is reported.
  std::uint64_t dropped_ = 0;
  // In "unique" the EPCs the window's list holds, in "records" where their records are; the
  // timer of a window gone stable.
  std::unordered_set<std::string> listed_;
  std::unordered_map<std::string, std::size_t> recordAt_;
  // The presence set was full in this window: warned once.
  bool presenceFullWarned_ = false;
  rfid::LoopTimer stableTimer_;
};

}  // namespace rfid_agent::device
