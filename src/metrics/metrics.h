#pragma once

// The agent's counts, for the metrics endpoint to read. Every layer bumps them where things
// happen; nothing here locks, allocates or knows how the counts are exported. A bump is one
// relaxed atomic operation, cheap enough for the tag path.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace rfid_agent::metrics {

// A count that only grows.
class Counter {
 public:
  void Add(std::uint64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  std::uint64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> value_{0};
};

// A level that goes up and down.
class Gauge {
 public:
  void Add(std::int64_t n = 1) noexcept { value_.fetch_add(n, std::memory_order_relaxed); }
  void Sub(std::int64_t n = 1) noexcept { value_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t Value() const noexcept { return value_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> value_{0};
};

// Raises a gauge for its own lifetime.
class GaugeScope {
 public:
  explicit GaugeScope(Gauge& gauge) noexcept : gauge_(gauge) { gauge_.Add(); }
  ~GaugeScope() { gauge_.Sub(); }
  GaugeScope(const GaugeScope&) = delete;
  GaugeScope& operator=(const GaugeScope&) = delete;

 private:
  Gauge& gauge_;
};

// Durations sorted into fixed buckets, the upper bounds of which are Bounds; one more bucket
// takes everything longer. The counts are kept per bucket; readers add them up.
template <std::size_t N, const std::array<std::chrono::nanoseconds, N>& Bounds>
class BucketedDurations {
 public:
  static constexpr const std::array<std::chrono::nanoseconds, N>& kBounds = Bounds;
  static constexpr std::size_t kBuckets = N + 1;

  struct Snapshot {
    std::array<std::uint64_t, kBuckets> counts{};  // per bucket, not cumulative
    std::uint64_t count = 0;
    std::chrono::nanoseconds sum{0};
  };

  // weight: how many events took this long (a report answered for the reads it carried, say).
  void Observe(std::chrono::nanoseconds duration, std::uint64_t weight = 1) noexcept {
    const auto bucket = static_cast<std::size_t>(
        std::lower_bound(kBounds.begin(), kBounds.end(), duration) - kBounds.begin());
    buckets_[bucket].fetch_add(weight, std::memory_order_relaxed);
    sumNanos_.fetch_add(
        static_cast<std::uint64_t>(std::max(duration.count(), std::int64_t{0})) * weight,
        std::memory_order_relaxed);
  }
  // The count is the sum of the buckets, so the two always agree; the sum may miss an
  // observation still being made.
  Snapshot Read() const noexcept {
    Snapshot snapshot;
    for (std::size_t i = 0; i < kBuckets; ++i) {
      snapshot.counts[i] = buckets_[i].load(std::memory_order_relaxed);
      snapshot.count += snapshot.counts[i];
    }
    snapshot.sum = std::chrono::nanoseconds(
        static_cast<std::int64_t>(sumNanos_.load(std::memory_order_relaxed)));
    return snapshot;
  }

 private:
  std::array<std::atomic<std::uint64_t>, kBuckets> buckets_{};
  std::atomic<std::uint64_t> sumNanos_{0};
};

// Request/answer exchanges with a reader: milliseconds to seconds.
inline constexpr std::array<std::chrono::nanoseconds, 12> kRequestBounds{
    std::chrono::microseconds(1000),    std::chrono::microseconds(2500),
    std::chrono::microseconds(5000),    std::chrono::microseconds(10000),
    std::chrono::microseconds(25000),   std::chrono::microseconds(50000),
    std::chrono::microseconds(100000),  std::chrono::microseconds(250000),
    std::chrono::microseconds(500000),  std::chrono::microseconds(1000000),
    std::chrono::microseconds(2500000), std::chrono::microseconds(5000000)};
using DurationHistogram = BucketedDurations<kRequestBounds.size(), kRequestBounds>;

// From a tag's read to the gateway's answer to the report carrying it: a batch's wait for its
// report (pacing asks for up to seconds), the outbox, and the call.
inline constexpr std::array<std::chrono::nanoseconds, 12> kDeliveryBounds{
    std::chrono::milliseconds(5),     std::chrono::milliseconds(10),
    std::chrono::milliseconds(25),    std::chrono::milliseconds(50),
    std::chrono::milliseconds(100),   std::chrono::milliseconds(250),
    std::chrono::milliseconds(500),   std::chrono::milliseconds(1000),
    std::chrono::milliseconds(2500),  std::chrono::milliseconds(5000),
    std::chrono::milliseconds(15000), std::chrono::milliseconds(60000)};
using DeliveryHistogram = BucketedDurations<kDeliveryBounds.size(), kDeliveryBounds>;

// Kinds of gateway commands, as the command stream receives them.
enum class CommandKind : std::uint8_t {
  Thing,
  Property,
  Delete,
  Write,
  Writes,
  Action,
  Config,
  CommunicationStatus,
  Unknown,  // a command without payload
  Count
};
// Outbound calls, by gRPC method.
enum class OutboundMethod : std::uint8_t {
  SendValueUpdate,
  SendActionResponse,
  SendEventTrigger,
  SendAsyncCommandRequest,
  Count
};
enum class Outcome : std::uint8_t { Success, Failure, Count };
// Thing states as the agent reports them; any other text counts as Other.
enum class ReaderState : std::uint8_t { Online, Offline, Warning, Error, Other, Count };

template <class Enum>
constexpr std::size_t SizeOf() {
  return static_cast<std::size_t>(Enum::Count);
}
template <class Enum>
constexpr std::size_t IndexOf(Enum value) {
  return static_cast<std::size_t>(value);
}

// Label values, as exported.
std::string_view Name(CommandKind kind);
std::string_view Name(OutboundMethod method);
std::string_view Name(Outcome outcome);
std::string_view Name(ReaderState state);

ReaderState ReaderStateOf(std::string_view status);

// Every count of the agent.
struct AgentMetrics {
  // Command streams up: 0 or 1 in the program.
  Gauge gatewayStreams;
  // Gateway connections made (dials that succeeded) and restarts after a lost connection.
  Counter gatewayConnections;
  Counter gatewayRestarts;
  // Commands received, by kind and by what the agent answered.
  std::array<std::array<Counter, SizeOf<Outcome>()>, SizeOf<CommandKind>()> commands;
  // Outbound calls ended, by method and outcome, and calls not ended yet.
  std::array<std::array<Counter, SizeOf<Outcome>()>, SizeOf<OutboundMethod>()> outboundCalls;
  Gauge outboundInFlight;
  // Readers the agent holds, by the state it last reported for them.
  std::array<Gauge, SizeOf<ReaderState>()> readers;
  // Tags the readers sent during scans, and those dropped: read while the gateway was far
  // behind with their window's reports or the window's list was full, or read outside any
  // window.
  Counter tagReads;
  Counter tagsDropped;
  // Tags listed whose list's call failed or was refused, so the gateway never had them (the
  // connection ended at a stop, say).
  Counter tagsUndelivered;
  // Tags read but left out by the thing's filters (EPC prefixes, least signal strength).
  Counter tagsFiltered;
  // "scan" lists sent, and lists that joined one still waiting instead of being sent.
  Counter scanUpdatesSent;
  Counter scanUpdatesCoalesced;
  // Request/answer exchanges with the readers, failures included.
  DurationHistogram readerRequests;
  // Tags from their read to the gateway's acknowledgement of the "scan" list that first carried
  // them: one observation per acknowledged report, weighted by the entries it newly carried.
  DeliveryHistogram readAcknowledgements;
  // Log lines lost because standard output would not take them (its reader gone, say).
  Counter logLinesDropped;

  Counter& Command(CommandKind kind, Outcome outcome) {
    return commands[IndexOf(kind)][IndexOf(outcome)];
  }
  Counter& OutboundCall(OutboundMethod method, Outcome outcome) {
    return outboundCalls[IndexOf(method)][IndexOf(outcome)];
  }
};

// The process's counts. Constant-initialised, so no start-up order matters.
inline constinit AgentMetrics processMetrics{};
inline AgentMetrics& Agent() noexcept {
  return processMetrics;
}

// One reader's place in AgentMetrics::readers: the reader counts under the state last set,
// from the first Set until Retire (or its end). Thread-safe.
class ReaderStateCount {
 public:
  explicit ReaderStateCount(AgentMetrics& metrics = Agent()) noexcept : metrics_(metrics) {}
  ~ReaderStateCount() { Retire(); }
  ReaderStateCount(const ReaderStateCount&) = delete;
  ReaderStateCount& operator=(const ReaderStateCount&) = delete;

  void Set(ReaderState state) noexcept;
  // The reader is gone: it leaves the counts, and later Sets change nothing.
  void Retire() noexcept;

 private:
  static constexpr std::int8_t kNone = -1;
  static constexpr std::int8_t kRetired = -2;

  AgentMetrics& metrics_;
  std::atomic<std::int8_t> state_{kNone};
};

}  // namespace rfid_agent::metrics
