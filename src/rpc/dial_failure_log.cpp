/*
 * Counts failed dials; those without a line add up in unloggedAttempts_ until the next line
 * reports them together with its own.
 */
#include "rpc/dial_failure_log.h"

namespace rfid_agent::rpc {

std::uint64_t DialFailureLog::Failed(Clock::time_point now) noexcept {
  ++failuresInARow_;
  ++unloggedAttempts_;
  if (failuresInARow_ <= loggedInARow_ || now - lastLine_ >= quietInterval_) {
    const std::uint64_t attempts = unloggedAttempts_;
    unloggedAttempts_ = 0;
    lastLine_ = now;
    return attempts;
  }
  return 0;
}

}  // namespace rfid_agent::rpc
