#include "device/presence.h"

#include <utility>

namespace rfid_agent::device {

Presence::Presence(std::chrono::milliseconds departAfter, Send send)
    : departAfter_(departAfter), send_(std::move(send)), tracker_(departAfter) {}

std::int64_t Presence::readingNow() const {
  if (loop_ == nullptr) return readMillis_;
  return readMillis_ +
         std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumedAt_).count();
}

void Presence::Resume(rfid::EventLoop& loop) {
  if (loop_ != nullptr) return;
  loop_ = &loop;
  resumedAt_ = Clock::now();
  departDue();
}

void Presence::Pause() {
  if (loop_ == nullptr) return;
  readMillis_ = readingNow();
  loop_ = nullptr;
  departTimer_.Cancel();
}

bool Presence::OnRead(const rfid::protocol::payloads::Tag& tag, std::int64_t unixMillis) {
  const std::int64_t now = readingNow();
  // A departure that fell due before its timer ran goes first: the read is then an arrival.
  if (const std::optional<std::int64_t> due = tracker_.NextDue(); due && *due <= now) {
    departDue();
  }
  PresenceEvent arrival;
  const PresenceTracker::ReadResult result =
      tracker_.OnRead(tag.EPC, tag.RSSI, now, unixMillis, arrival);
  if (result == PresenceTracker::ReadResult::Full) return false;
  if (result == PresenceTracker::ReadResult::Arrived) {
    send_(arrival);
    // The first tag present: its departure needs a timer.
    if (!departTimer_.Armed()) departDue();
  }
  return true;
}

void Presence::departDue() {
  if (loop_ == nullptr) return;
  const std::int64_t now = readingNow();
  departed_.clear();
  tracker_.Depart(now, departed_);
  for (const PresenceEvent& event : departed_)
    send_(event);
  const std::optional<std::int64_t> due = tracker_.NextDue();
  if (!due) {
    departTimer_.Cancel();
    return;
  }
  // Reading time runs as fast as the clock while the timer waits: it cannot pause without
  // Pause, which cancels the timer.
  departTimer_ = rfid::LoopTimer(*loop_, Clock::now() + std::chrono::milliseconds(*due - now),
                                 [this] { departDue(); });
}

}  // namespace rfid_agent::device
