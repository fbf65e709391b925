/*
 * Turns the agent's raw reports into per-thing records that a benchmark can poll during a run and
 * copy afterwards. Reports are matched to a thing by id; "reader" texts open windows and idle
 * gaps, and each "scan" list is credited to the window open when it is recorded. Payloads are
 * decoded outside the mutex, which is then held to store the result. Acknowledgements, action
 * responses, state triggers and "reader" texts other than warnings wake WaitForChange; scan lists
 * and presence events do not.
 */
#include "e2e/gateway_log.h"

#include <algorithm>
#include <string_view>

#include "e2e/wire_value.h"

namespace rfid_agent::bench {
namespace {

constexpr std::string_view kScan = "scan";
constexpr std::string_view kReader = "reader";
// "Reading for", "Idle for" and "Warning" are matched as prefixes since more text follows them,
// while "Inactive" must match in full.
constexpr std::string_view kReadingFor = "Reading for";
constexpr std::string_view kIdleFor = "Idle for";
constexpr std::string_view kInactive = "Inactive";
constexpr std::string_view kWarning = "Warning";
constexpr std::string_view kTagArrived = "tag_arrived";
constexpr std::string_view kTagDeparted = "tag_departed";

// Maps each id to its position: {40, 7} gives 40 to 0 and 7 to 1. A repeated id keeps its first
// position, as emplace does not overwrite.
std::unordered_map<std::uint64_t, std::size_t> IndexOf(const std::vector<std::uint64_t>& things) {
  std::unordered_map<std::uint64_t, std::size_t> index;
  for (std::size_t i = 0; i < things.size(); ++i)
    index.emplace(things[i], i);
  return index;
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  // substr stops at the end of a shorter text, so "Idle" simply fails to match "Idle for".
  return text.substr(0, prefix.size()) == prefix;
}

}  // namespace

// things_ gets its full size here and is never resized, so a position from index_ stays valid.
// epcs needs one entry per thing; an empty one turns off the check of the last entry.
GatewayLog::GatewayLog(std::vector<std::uint64_t> things,
                       std::vector<std::vector<std::string>> epcs)
    : index_(IndexOf(things)), epcs_(std::move(epcs)), things_(things.size()) {}

void GatewayLog::SetIdleHook(std::function<void(std::size_t, std::uint64_t)> hook) {
  idle_hook_ = std::move(hook);
}

// Needs no lock because index_ is const after construction.
std::optional<std::size_t> GatewayLog::index(std::uint64_t thing) const {
  const auto it = index_.find(thing);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

void GatewayLog::changed() {
  changed_.notify_all();
}

void GatewayLog::OnAck(std::uint64_t command, const api::Ack& ack, TimePoint when) {
  {
    const common::MutexLock lock(mutex_);
    // Acknowledgements can leave gaps: number 3 arriving first makes four slots, of which 0 to 2
    // stay empty. After a reconnect the numbers restart and overwrite the earlier records.
    if (acks_.size() <= command) acks_.resize(command + 1);
    acks_[command] = AckRecord{ack.status(), ack.msg(), when};
  }
  changed();
}

void GatewayLog::OnUpdate(const gateway::Update& update, TimePoint when) {
  // All deltas of one update share its arrival time, and names other than "scan" and "reader" are
  // ignored.
  for (const gateway::Delta& delta : update.deltas()) {
    const std::optional<std::size_t> thing = index(delta.id().thingid());
    if (!thing) {
      if (delta.id().name() == kScan) onForeignScan(delta.value());
      continue;
    }
    if (delta.id().name() == kScan) {
      onScan(*thing, delta.value(), when);
    } else if (delta.id().name() == kReader) {
      onReader(*thing, delta.value(), when);
    }
  }
}

void GatewayLog::onScan(std::size_t thing, const std::string& encoded, TimePoint when) {
  // A thing's lists come one at a time (the agent sends the next once this one is answered),
  // so the entries kept so far cannot change until this list is recorded.
  std::optional<std::size_t> kept;
  if (keep_entries_) {
    const common::MutexLock lock(mutex_);
    const ThingRecord& record = things_[thing];
    const std::size_t window = record.window_starts.size();
    // Windows count from 1, so window 2 keeps its entries at position 1. If five are stored there,
    // kept is 5 and the summary's tail holds what follows them.
    kept = window > 0 && record.entries.size() >= window ? record.entries[window - 1].size() : 0;
  }
  // The expensive part, the walk over the list, runs outside the lock.
  const std::optional<ValueView> value = ReadValueUpdated(encoded);
  std::optional<ListSummary> list;
  // With records: the reads the list counts, which is what a window's deliveries measure.
  std::optional<std::uint64_t> reads;
  if (value && value->kind == ValueKind::List && records_) {
    if (const std::optional<RecordsSummary> records = SummariseRecords(value->bytes)) {
      // Last entry and tail stay empty in this mode, as entries are structs here and not plain
      // EPCs.
      list = ListSummary{records->count, {}, {}};
      reads = records->reads;
    }
  } else if (value && value->kind == ValueKind::List) {
    list = SummariseList(value->bytes, kept);
  }
  // A null or another readable kind is not malformed; an unreadable wrapper or a list that fails
  // to summarise is.
  const bool malformed = !value || (value->kind == ValueKind::List && !list);
  bool wrong_last = false;
  if (list && !records_ && list->count > 0 && !epcs_[thing].empty()) {
    const std::vector<std::string>& epcs = epcs_[thing];
    // The reader cycles through its EPCs: with 4 of them, a list of 10 must end with position 9 %
    // 4 = 1.
    wrong_last = list->last != epcs[(list->count - 1) % epcs.size()];
  }

  const common::MutexLock lock(mutex_);
  if (malformed) {
    ++malformed_;
    return;
  }
  ThingRecord& record = things_[thing];
  if (!list) {
    if (value->kind == ValueKind::Null) ++record.null_scans;
    return;
  }
  // Arrivals and sizes are pushed together so that equal positions describe the same list. The
  // size is the number of entries, even when reads are counted.
  record.scan_arrivals.push_back(when);
  record.scan_sizes.push_back(list->count);
  last_scan_ = when;
  if (wrong_last) ++record.wrong_last;
  const std::size_t window = record.window_starts.size();
  if (window == 0) {
    ++record.lists_before_window;
    return;
  }
  // Windows that received no list get a 0 here, which keeps position window - 1 right for the
  // current one.
  if (record.longest.size() < window) record.longest.resize(window, 0);
  std::uint64_t& longest = record.longest[window - 1];
  // With records, three structs counting 40 reads give a length of 40; otherwise the length is the
  // number of entries.
  const std::uint64_t length = reads.value_or(list->count);
  // Lengths 5, 8, 8, 6 within a window give deliveries at 5 and 8 and one shorter list; the
  // repeated 8 counts as neither.
  if (length > longest) {
    longest = length;
    if (keep_entries_) {
      if (record.entries.size() < window) record.entries.resize(window);
      std::vector<std::string>& entries = record.entries[window - 1];
      // The tail begins right after the kept entries, so it is appended only while that many are
      // stored; otherwise entries would be doubled or lost in between.
      if (entries.size() == *kept)
        entries.insert(entries.end(), list->tail.begin(), list->tail.end());
    }
    record.deliveries.push_back({static_cast<std::uint32_t>(window), length, when});
  } else if (length < longest) {
    ++record.shorter_lists;
  }
}

// The whole list is summarised although just its count is used, so the work resembles that for the
// agent's lists. Unreadable lists are skipped and do not add to malformed_.
void GatewayLog::onForeignScan(const std::string& encoded) {
  const std::optional<ValueView> value = ReadValueUpdated(encoded);
  std::optional<ListSummary> list;
  if (value && value->kind == ValueKind::List) list = SummariseList(value->bytes);
  if (!list) return;
  const common::MutexLock lock(mutex_);
  ++foreign_.lists;
  foreign_.entries += list->count;
}

void GatewayLog::onReader(std::size_t thing, const std::string& encoded, TimePoint when) {
  const std::optional<ValueView> value = ReadValueUpdated(encoded);
  if (!value || value->kind != ValueKind::String) return;
  const std::string_view text = value->bytes;
  std::optional<std::uint64_t> idles;
  {
    const common::MutexLock lock(mutex_);
    ThingRecord& record = things_[thing];
    if (StartsWith(text, kReadingFor)) {
      // From here on, lists of this thing belong to the new window.
      record.window_starts.push_back(when);
    } else if (StartsWith(text, kIdleFor)) {
      record.idle_starts.push_back(when);
      idles = record.idle_starts.size();
    } else if (text == kInactive) {
      record.inactive.push_back(when);
    } else if (StartsWith(text, kWarning)) {
      ++record.warnings;
      return;  // not a milestone: warnings can come once per tag
    }
  }
  changed();
  // The count was copied under the lock and the hook runs after it is released, because a hook
  // that reads the log, through Idles for example, takes the same mutex.
  if (idles && idle_hook_) idle_hook_(thing, *idles);
}

void GatewayLog::OnTrigger(const gateway::Trigger& trigger, TimePoint when) {
  const std::optional<std::size_t> thing = index(trigger.id().thingid());
  if (!thing) return;
  {
    const common::MutexLock lock(mutex_);
    // Counted before the payload is parsed, so triggers with an unreadable value are included.
    ++things_[*thing].triggers[trigger.id().name()];
  }
  if (trigger.id().name() == kTagArrived || trigger.id().name() == kTagDeparted) {
    onPresence(*thing, trigger, when);
    return;
  }
  // Any trigger other than the two presence events is read as a thing state.
  api::ValueUpdated update;
  if (!update.ParseFromString(trigger.value())) return;
  const auto& fields = update.value().struct_value().fields();
  const auto status = fields.find("status");
  const auto reason = fields.find("reason");
  {
    const common::MutexLock lock(mutex_);
    ThingRecord& record = things_[*thing];
    // A missing field stores an empty string, so a reason from an earlier state does not linger
    // beside the new one.
    record.state = status == fields.end() ? "" : status->second.string_value();
    record.state_reason = reason == fields.end() ? "" : reason->second.string_value();
  }
  changed();
}

// Decodes the event without the lock, then stores it under the lock or counts it as unreadable. An
// event that parses but has no EPC is unreadable too, since it cannot be tied to a tag.
void GatewayLog::onPresence(std::size_t thing, const gateway::Trigger& trigger, TimePoint when) {
  api::ValueUpdated update;
  const bool parsed = update.ParseFromString(trigger.value()) && update.value().has_struct_value();
  PresenceRecord event;
  if (parsed) {
    const auto& fields = update.value().struct_value().fields();
    // Struct numbers are doubles, exact for integers up to 2^53; the cast drops any fraction. A
    // missing key gives 0, as arrivals and departures carry different fields.
    const auto number = [&fields](const char* key) -> std::int64_t {
      const auto it = fields.find(key);
      return it == fields.end() ? 0 : static_cast<std::int64_t>(it->second.number_value());
    };
    const auto epc = fields.find("epc");
    event.arrived = trigger.id().name() == kTagArrived;
    event.epc = epc == fields.end() ? "" : epc->second.string_value();
    event.timestamp = update.timestamp();
    event.time = number("time");
    event.first_seen = number("first_seen");
    event.last_seen = number("last_seen");
    event.reads = static_cast<std::uint64_t>(number("reads"));
    event.when = when;
  }
  const common::MutexLock lock(mutex_);
  ThingRecord& record = things_[thing];
  if (parsed && !event.epc.empty()) {
    record.presence.push_back(std::move(event));
  } else {
    ++record.unreadable_triggers;
  }
}

// The outer message names the thing, while the action id and status sit in a serialised message
// inside it. A later response with the same action id replaces the earlier one.
void GatewayLog::OnActionResponse(const gateway::ActionResponse& response, TimePoint when) {
  const std::optional<std::size_t> thing = index(response.id().thingid());
  if (!thing) return;
  api::ActionExecuted executed;
  if (!executed.ParseFromString(response.actionexecuted())) return;
  {
    const common::MutexLock lock(mutex_);
    actions_[executed.action_id()] =
        ActionRecord{response.id().thingid(), response.id().name(), executed.status(), when};
  }
  changed();
}

// There is no predicate, so a return does not tell what changed or whether the time ran out.
// Callers test their own condition again after each return.
void GatewayLog::WaitForChange(std::chrono::milliseconds timeout) {
  common::MutexLock lock(mutex_);
  lock.WaitFor(changed_, timeout);
}

std::size_t GatewayLog::ThingsWithWindows(std::uint64_t n) const {
  const common::MutexLock lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      things_.begin(), things_.end(), [n](const auto& t) { return t.window_starts.size() >= n; }));
}

std::size_t GatewayLog::ThingsWithIdles(std::uint64_t n) const {
  const common::MutexLock lock(mutex_);
  return static_cast<std::size_t>(std::count_if(
      things_.begin(), things_.end(), [n](const auto& t) { return t.idle_starts.size() >= n; }));
}

std::uint64_t GatewayLog::Idles(std::size_t thing) const {
  const common::MutexLock lock(mutex_);
  // at() throws std::out_of_range for a position beyond the things given to the constructor.
  return things_.at(thing).idle_starts.size();
}

std::optional<TimePoint> GatewayLog::FirstWindow(std::size_t thing) const {
  const common::MutexLock lock(mutex_);
  const std::vector<TimePoint>& starts = things_.at(thing).window_starts;
  if (starts.empty()) return std::nullopt;
  return starts.front();
}

std::optional<AckRecord> GatewayLog::Ack(std::uint64_t command) const {
  const common::MutexLock lock(mutex_);
  // Nothing is returned both for a number past the end and for a gap left by a later
  // acknowledgement.
  if (command >= acks_.size()) return std::nullopt;
  return acks_[command];
}

std::optional<ActionRecord> GatewayLog::Action(const std::string& action_id) const {
  const common::MutexLock lock(mutex_);
  const auto it = actions_.find(action_id);
  if (it == actions_.end()) return std::nullopt;
  return it->second;
}

bool GatewayLog::InactiveSince(std::size_t thing, TimePoint since) const {
  const common::MutexLock lock(mutex_);
  const std::vector<TimePoint>& inactive = things_.at(thing).inactive;
  // Every "Inactive" arrival is kept, so an earlier one does not satisfy a caller who passes the
  // time of a newer request.
  return std::any_of(inactive.begin(), inactive.end(), [since](TimePoint t) { return t >= since; });
}

std::optional<TimePoint> GatewayLog::LastScan() const {
  const common::MutexLock lock(mutex_);
  return last_scan_;
}

std::uint64_t GatewayLog::Malformed() const {
  const common::MutexLock lock(mutex_);
  return malformed_;
}

GatewayLog::ForeignLists GatewayLog::Foreign() const {
  const common::MutexLock lock(mutex_);
  return foreign_;
}

// Copies every record, with its lists, under the lock, so reports wait meanwhile; that makes it
// fit for use after the run rather than for polling.
std::vector<ThingRecord> GatewayLog::Things() const {
  const common::MutexLock lock(mutex_);
  return things_;
}

}  // namespace rfid_agent::bench
