#include "rfid/exchange.h"

#include <cstddef>
#include <string>

#include "common/result.h"
#include "rfid/deadline.h"
#include "rfid/protocol/command.h"

namespace rfid_agent::rfid {

namespace {
// Enough for any backlog of a stopped tag stream.
constexpr std::size_t kMaxDiscard = 64 * 1024;
}  // namespace

common::Error NoStopAnswer() {
  return common::Error::New("no answer to " +
                            std::string(protocol::String(protocol::Command::SearchStop)) +
                            " after " + std::to_string(kMaxStopAttempts) + " requests");
}

common::Error DiscardPending(Conn& conn, std::span<std::uint8_t> scratch) {
  // A passed deadline turns Read into a poll of what has already arrived.
  if (common::Error err = conn.SetReadDeadline(Clock::now())) return err;
  for (std::size_t dropped = 0; dropped < kMaxDiscard;) {
    const common::Result<std::size_t> got = conn.Read(scratch);
    if (!got.ok() || *got == 0) break;
    dropped += *got;
  }
  return {};
}

}  // namespace rfid_agent::rfid
