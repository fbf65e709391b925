#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace rfid_agent::device {

// One presence event, as the gateway will get it.
struct PresenceEvent {
  enum class Kind { Arrived, Departed };
  Kind kind = Kind::Arrived;
  std::string epc;
  // Arrived: the read's RSSI (dBm) and its time (ms since the Unix epoch).
  // Departed: the strongest RSSI of the stay, the stay's first and last read (Unix ms) and its
  // reads.
  float rssi = 0;
  std::int64_t time = 0;       // Arrived only
  std::int64_t firstSeen = 0;  // Departed only
  std::int64_t lastSeen = 0;   // Departed only
  std::uint64_t reads = 0;     // Departed only

  friend bool operator==(const PresenceEvent&, const PresenceEvent&) = default;
};

// Which tags a thing has in its field, told as events: the first read of a tag that is not
// present is its arrival; a present tag not read for departAfter of reading time departs.
//
// Reading time is the caller's clock: milliseconds that pass only while the reader reads, so an
// idle time, a stopped scan or a lost link moves no tag towards departure. Its values never go
// backwards (asserted in debug builds) until Clear, after which a new clock may start.
//
// The tags present are kept in order of their last read, each in a list node found through a
// hash map from its EPC: a read is one lookup and one splice, whatever the number of tags, and
// allocates only when a tag arrives; a departure is taken from the front.
//
// Not thread-safe: one thread (the reader loop) owns it and makes every call.
class PresenceTracker {
 public:
  static constexpr std::size_t kDefaultCapacity = 100000;

  // departAfter: the reading time without a read after which a tag departs, more than zero.
  // capacity: the most tags present at once; a new tag beyond it is refused.
  explicit PresenceTracker(std::chrono::milliseconds departAfter,
                           std::size_t capacity = kDefaultCapacity);
  // Movable (the stays keep their nodes), not copyable (a stay points at its own map's key).
  PresenceTracker(const PresenceTracker&) = delete;
  PresenceTracker& operator=(const PresenceTracker&) = delete;
  PresenceTracker(PresenceTracker&&) noexcept = default;
  PresenceTracker& operator=(PresenceTracker&&) noexcept = default;

  enum class ReadResult { Present, Arrived, Full };
  // A read of epc with rssi, at reading time readingMillis and wall time unixMillis. Arrived: the
  // tag was not present and now is (fill `arrival` with the event). Present: it was, its stay is
  // updated. Full: it was not present and the set is full; nothing changes. `arrival` is only
  // written on Arrived.
  //
  // A tag whose departure is due at readingMillis counts as present until Depart takes it, so
  // call Depart(readingMillis) first when reads may come at or past NextDue() (a batch of reads
  // may run ahead of the departure timer): the tag then departs and arrives again.
  [[nodiscard]] ReadResult OnRead(std::string_view epc, float rssi, std::int64_t readingMillis,
                                  std::int64_t unixMillis, PresenceEvent& arrival);
  // Appends to `departed`, in order of their last read, every tag whose last read is at least
  // departAfter of reading time before readingMillis, and forgets them.
  void Depart(std::int64_t readingMillis, std::vector<PresenceEvent>& departed);
  // The reading time at which the next departure falls due, if any tag is present.
  [[nodiscard]] std::optional<std::int64_t> NextDue() const;
  [[nodiscard]] std::size_t Size() const;
  // Forgets every tag without events (the thing deleted, presence turned off).
  void Clear();

 private:
  // One tag's stay, from its arrival to now.
  struct Stay {
    const std::string* epc;  // the map's key, which lives as long as the stay
    std::int64_t lastReading;
    float strongest;
    std::int64_t firstSeen;
    std::int64_t lastSeen;
    std::uint64_t reads;
  };
  using Order = std::list<Stay>;
  // Hashes a string_view, so that a lookup by one does not build a std::string.
  struct EpcHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view epc) const noexcept {
      return std::hash<std::string_view>{}(epc);
    }
  };

  // Checks (in debug builds) that reading time does not go backwards.
  void advance(std::int64_t readingMillis);

  std::int64_t departAfter_;
  std::size_t capacity_;
  // Oldest last read at the front.
  Order order_;
  std::unordered_map<std::string, Order::iterator, EpcHash, std::equal_to<>> stays_;
  std::int64_t latestReading_ = std::numeric_limits<std::int64_t>::min();
};

}  // namespace rfid_agent::device
