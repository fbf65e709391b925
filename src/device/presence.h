#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "device/presence_tracker.h"
#include "rfid/event_loop.h"
#include "rfid/loop_timer.h"
#include "rfid/protocol/payloads/tag.h"

namespace rfid_agent::device {

// A thing's presence: which tags are in its reader's field, told as they arrive and depart. A
// tag departs once it has gone unread for a stretch of reading time, the time inside reading
// windows only: idle times, a stopped scan or a reader gone do not count, so a stop or an outage
// never makes the whole field leave.
//
// Owned by the device across its runs and windows, and used on the reader loop only: the run's
// window report resumes the reading clock when a window opens and pauses it when the window
// ends, which also stops the departure timer before anyone else could drop it.
class Presence {
 public:
  using Send = std::function<void(const PresenceEvent& event)>;

  Presence(std::chrono::milliseconds departAfter, Send send);
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

  std::chrono::milliseconds DepartAfter() const { return departAfter_; }
  // A reading window opens on loop: reading time runs, departures fall due.
  void Resume(rfid::EventLoop& loop);
  // The window ends: reading time stands still.
  void Pause();
  // An admitted read of the open window, read at unixMillis. False when the tag is new and the
  // set is full: the read is then the caller's to drop.
  bool OnRead(const rfid::protocol::payloads::Tag& tag, std::int64_t unixMillis);

 private:
  using Clock = rfid::EventLoop::Clock;

  std::int64_t readingNow() const;
  // Sends the departures due by now and sets the timer of the next one.
  void departDue();

  const std::chrono::milliseconds departAfter_;
  const Send send_;
  PresenceTracker tracker_;
  // Reading time before the stretch under way, and when that stretch began (while resumed).
  std::int64_t readMillis_ = 0;
  Clock::time_point resumedAt_{};
  rfid::EventLoop* loop_ = nullptr;
  rfid::LoopTimer departTimer_;
  std::vector<PresenceEvent> departed_;  // reused, not allocated per departure check
};

}  // namespace rfid_agent::device
