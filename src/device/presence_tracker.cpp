/*
 * Turns reads and the passing of reading time into arrival and departure events, with the list and
 * the hash map changed together so that each map entry owns one list node. A read sends its tag's
 * node to the back, so the tag unread for longest stands at the front and departures need to look
 * only there. That order holds only if both reads and departure checks come with reading times
 * that never decrease.
 */
#include "device/presence_tracker.h"

#include <algorithm>
#include <cassert>
#include <iterator>
#include <utility>

namespace rfid_agent::device {

PresenceTracker::PresenceTracker(std::chrono::milliseconds departAfter, std::size_t capacity)
    : departAfter_(departAfter.count()), capacity_(capacity) {
  assert(departAfter_ > 0 && "a tag departs after some reading time");
}

PresenceTracker::ReadResult PresenceTracker::OnRead(std::string_view epc, float rssi,
                                                    std::int64_t readingMillis,
                                                    std::int64_t unixMillis,
                                                    PresenceEvent& arrival) {
  advance(readingMillis);
  if (const auto found = stays_.find(epc); found != stays_.end()) {
    Stay& stay = *found->second;
    stay.lastReading = readingMillis;
    stay.strongest = std::max(stay.strongest, rssi);
    stay.lastSeen = unixMillis;
    ++stay.reads;
    // Relinks the node without moving the Stay, so the iterator held in the map stays valid.
    order_.splice(order_.end(), order_, found->second);
    return ReadResult::Present;
  }
  if (stays_.size() >= capacity_) return ReadResult::Full;

  // The node comes first because the map entry stores an iterator to it; its epc is filled in once
  // the key exists.
  order_.push_back(Stay{.epc = nullptr,
                        .lastReading = readingMillis,
                        .strongest = rssi,
                        .firstSeen = unixMillis,
                        .lastSeen = unixMillis,
                        .reads = 1});
  try {
    const auto added = stays_.emplace(std::string(epc), std::prev(order_.end())).first;
    // A rehash does not move the map's keys, so this pointer holds until the entry is extracted or
    // erased.
    order_.back().epc = &added->first;
  } catch (...) {
    // Out of memory: the tag stays absent rather than half there.
    order_.pop_back();
    throw;
  }
  arrival.kind = PresenceEvent::Kind::Arrived;
  arrival.epc.assign(epc);
  arrival.rssi = rssi;
  arrival.time = unixMillis;
  // The caller may pass a used event, so the departure-only fields are reset too.
  arrival.firstSeen = 0;
  arrival.lastSeen = 0;
  arrival.reads = 0;
  return ReadResult::Arrived;
}

void PresenceTracker::Depart(std::int64_t readingMillis, std::vector<PresenceEvent>& departed) {
  advance(readingMillis);
  // With departAfter_ 5000 and a last read at 1000, the tag stays at 5999 and departs at 6000, the
  // very time NextDue gives.
  while (!order_.empty() && readingMillis - order_.front().lastReading >= departAfter_) {
    const Stay& stay = order_.front();
    // The event first: if it cannot be made, the tag is still there for the next call.
    PresenceEvent& event = departed.emplace_back();
    // Extracting the entry lets its key be moved into the event instead of copied.
    auto node = stays_.extract(stays_.find(*stay.epc));
    event.kind = PresenceEvent::Kind::Departed;
    event.epc = std::move(node.key());
    event.rssi = stay.strongest;
    event.firstSeen = stay.firstSeen;
    event.lastSeen = stay.lastSeen;
    event.reads = stay.reads;
    // Last, because stay refers to this node.
    order_.pop_front();
  }
}

std::optional<std::int64_t> PresenceTracker::NextDue() const {
  if (order_.empty()) return std::nullopt;
  return order_.front().lastReading + departAfter_;
}

std::size_t PresenceTracker::Size() const {
  return stays_.size();
}

void PresenceTracker::Clear() {
  stays_.clear();
  order_.clear();
  // The lowest value lets the next clock start anywhere.
  latestReading_ = std::numeric_limits<std::int64_t>::min();
}

void PresenceTracker::advance(std::int64_t readingMillis) {
  assert(readingMillis >= latestReading_ && "reading time never goes backwards");
  latestReading_ = readingMillis;
}

}  // namespace rfid_agent::device
