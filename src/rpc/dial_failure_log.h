#pragma once

#include <chrono>
#include <cstdint>

namespace rfid_agent::rpc {

// How often failed dials to the gateway are logged. The first failures in a row each get their
// line, as they help while someone watches; after that the dials go on at their own pace, but
// only one line per interval tells that they still fail and how many attempts that line stands
// for, so an unreachable gateway does not fill the journal overnight. A successful dial starts
// the count again. Not thread-safe: the runner's thread owns it.
class DialFailureLog {
 public:
  using Clock = std::chrono::steady_clock;

  DialFailureLog(std::uint64_t loggedInARow, std::chrono::nanoseconds quietInterval) noexcept
      : loggedInARow_(loggedInARow), quietInterval_(quietInterval) {}

  // Whether the next dial is still among the first ones in a row, whose lines are all written.
  bool Loud() const noexcept { return failuresInARow_ < loggedInARow_; }

  // Counts a failed dial at now. Returns the number of attempts the line written for it stands
  // for (1 while loud, every attempt since the last line afterwards), or 0 when no line is due.
  std::uint64_t Failed(Clock::time_point now) noexcept;

  // A dial succeeded: the next failure is the first in a row again.
  void Succeeded() noexcept {
    failuresInARow_ = 0;
    unloggedAttempts_ = 0;
  }

  // The failure that ends the loud phase: its line is the last one before the quiet interval.
  bool LastLoudLine() const noexcept { return failuresInARow_ == loggedInARow_; }

 private:
  const std::uint64_t loggedInARow_;
  const std::chrono::nanoseconds quietInterval_;
  std::uint64_t failuresInARow_ = 0;
  std::uint64_t unloggedAttempts_ = 0;
  Clock::time_point lastLine_{};
};

}  // namespace rfid_agent::rpc
