#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"
#include "e2e/gateway_double.h"

namespace rfid_agent::bench {

// A "scan" list longer than every earlier list of its window: reads [0, count) of that window
// have been delivered by `when`.
struct Delivery {
  std::uint32_t window = 0;  // 1, 2, ...
  std::uint64_t count = 0;
  TimePoint when;
};

// A presence event ("tag_arrived" or "tag_departed") as the gateway got it.
struct PresenceRecord {
  bool arrived = true;
  std::string epc;
  std::int64_t timestamp = 0;   // the trigger's, ms since the Unix epoch: when it was sent
  std::int64_t time = 0;        // arrivals: the read's time
  std::int64_t first_seen = 0;  // departures: the stay's first and last read
  std::int64_t last_seen = 0;
  std::uint64_t reads = 0;
  TimePoint when;
};

// What the gateway saw of one reader thing.
struct ThingRecord {
  std::vector<TimePoint> window_starts;   // arrivals of "Reading for ..."
  std::vector<TimePoint> idle_starts;     // arrivals of "Idle for ..."
  std::vector<TimePoint> inactive;        // arrivals of "Inactive"
  std::vector<std::uint64_t> longest;     // per window, the longest list
  std::vector<Delivery> deliveries;       // in arrival order
  std::vector<TimePoint> scan_arrivals;   // every "scan" list
  std::vector<std::uint64_t> scan_sizes;  // its entries, beside scan_arrivals
  std::uint64_t null_scans = 0;           // "scan" set to null (a run starting)
  std::uint64_t lists_before_window = 0;  // a list before any "Reading for"
  std::uint64_t shorter_lists = 0;  // shorter than an earlier list of its window: out of order
  std::uint64_t wrong_last = 0;     // last entry is not the EPC the reader sent at that index
  std::uint64_t warnings = 0;       // "reader" texts starting with "Warning"
  std::string state;                // the latest thing state ("online", "error", ...)
  std::string state_reason;
  // With KeepListEntries: per window, its list's entries as delivered (an inventory's list only
  // grows at its end, so each longer list adds its tail).
  std::vector<std::vector<std::string>> entries;
  std::vector<PresenceRecord> presence;           // in arrival order
  std::map<std::string, std::uint64_t> triggers;  // SendEventTrigger calls by name
  std::uint64_t unreadable_triggers = 0;
};

struct AckRecord {
  api::ResponseStatus status = api::UNKNOWN;
  std::string message;
  TimePoint when;
};

struct ActionRecord {
  std::uint64_t thing = 0;
  std::string name;
  api::ResponseStatus status = api::UNKNOWN;
  TimePoint when;
};

// The gateway side's record of a run: windows counted per thing from its "reader" texts,
// deliveries from its "scan" lists (read from the wire, never decoded into a Value tree),
// thing states, acknowledgements and action responses. Reports of other things (the bare
// client's) are not recorded; their "scan" lists are read all the same, so a bare call with a
// list costs the gateway what the agent's lists cost it, and are counted apart.
class GatewayLog final : public GatewayListener {
 public:
  // things: the thing ids, in reader order; epcs: per thing, the EPC its reader sends at read
  // index k is epcs[k % size], which checks each list's last entry.
  GatewayLog(std::vector<std::uint64_t> things, std::vector<std::vector<std::string>> epcs);

  // Called (outside the log's lock, on a gRPC thread) each time a thing reports "Idle for",
  // with the number of idle gaps it has reported so far. Set before the agent starts.
  void SetIdleHook(std::function<void(std::size_t thing, std::uint64_t idles)> hook);
  // Keep every list's entries (inventory lists, which hold each EPC once), not just their
  // number. Set before the agent starts.
  void KeepListEntries() { keep_entries_ = true; }
  // The lists are "records" lists (one struct per EPC with its reads): a list's reads in all
  // stand for its length where reads are counted (deliveries, the longest of a window), so that
  // a read counts as delivered once a list counting it has arrived.
  void CountRecordReads() { records_ = true; }

  void OnAck(std::uint64_t command, const api::Ack& ack, TimePoint when) override;
  void OnUpdate(const gateway::Update& update, TimePoint when) override;
  void OnTrigger(const gateway::Trigger& trigger, TimePoint when) override;
  void OnActionResponse(const gateway::ActionResponse& response, TimePoint when) override;

  // Waits until something other than a "scan" list arrives, or the timeout.
  void WaitForChange(std::chrono::milliseconds timeout);

  // Things that have reported at least n windows / n idle gaps.
  std::size_t ThingsWithWindows(std::uint64_t n) const;
  std::size_t ThingsWithIdles(std::uint64_t n) const;
  // The idle gaps the thing has reported.
  std::uint64_t Idles(std::size_t thing) const;
  // When the thing's first "Reading for" arrived; nothing before that.
  std::optional<TimePoint> FirstWindow(std::size_t thing) const;
  std::optional<AckRecord> Ack(std::uint64_t command) const;
  std::optional<ActionRecord> Action(const std::string& action_id) const;
  // Whether the thing reported "Inactive" at or after the time.
  bool InactiveSince(std::size_t thing, TimePoint since) const;
  // The latest "scan" list of any thing; nothing before the first.
  std::optional<TimePoint> LastScan() const;
  std::uint64_t Malformed() const;

  // "scan" lists of things outside the run (the bare client's) and their entries, so far.
  struct ForeignLists {
    std::uint64_t lists = 0;
    std::uint64_t entries = 0;
  };
  ForeignLists Foreign() const;

  // Copies for the analysis after the run.
  std::vector<ThingRecord> Things() const;

 private:
  std::optional<std::size_t> index(std::uint64_t thing) const;
  void onScan(std::size_t thing, const std::string& encoded, TimePoint when);
  void onForeignScan(const std::string& encoded);
  void onReader(std::size_t thing, const std::string& encoded, TimePoint when);
  void onPresence(std::size_t thing, const gateway::Trigger& trigger, TimePoint when);
  void changed();

  const std::unordered_map<std::uint64_t, std::size_t> index_;
  const std::vector<std::vector<std::string>> epcs_;
  std::function<void(std::size_t, std::uint64_t)> idle_hook_;
  bool keep_entries_ = false;
  bool records_ = false;

  mutable common::Mutex mutex_;
  std::condition_variable changed_;
  std::vector<ThingRecord> things_ ABSL_GUARDED_BY(mutex_);
  std::vector<std::optional<AckRecord>> acks_ ABSL_GUARDED_BY(mutex_);   // index: ack number
  std::map<std::string, ActionRecord> actions_ ABSL_GUARDED_BY(mutex_);  // key: action id
  std::optional<TimePoint> last_scan_ ABSL_GUARDED_BY(mutex_);
  std::uint64_t malformed_ ABSL_GUARDED_BY(mutex_) = 0;
  ForeignLists foreign_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace rfid_agent::bench
