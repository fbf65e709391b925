#pragma once

#include <fmt/printf.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>

#include "common/error.h"
#include "protoutils/thing_status.h"
#include "protoutils/to_value.h"

namespace rfid_agent::protoutils {

// A thing's state, built just before it is reported as the "state" event.
struct StateUpdate {
  ThingStatus Status;
  std::string Reason;
  std::int64_t Timestamp = 0;  // Unix milliseconds; not part of the reported value

  // The structure {"status": Status, "reason": Reason}; an empty reason is present as "".
  ValuePtr ToValue() const;

  // The fields the gateway sees.
  static constexpr auto Fields() {
    return std::tuple{Field("Status", &StateUpdate::Status), Field("Reason", &StateUpdate::Reason)};
  }
};

// Changes a StateUpdate in place before it is sent; options apply in the order given.
using StateOption = std::function<void(StateUpdate&)>;

// Sets the reason to the finished text, taken as it is (a '%' in it is not a directive).
StateOption WithReason(std::string_view reason);

// Sets the reason to the text formatted printf-style from format and args. A format the
// arguments do not fit leaves the format text itself as the reason.
template <class Arg, class... Args>
StateOption WithReason(std::string_view format, const Arg& arg, const Args&... args) {
  std::string reason;
  try {
    reason = fmt::sprintf(format, arg, args...);
  } catch (const fmt::format_error&) {
    reason = std::string(format);
  }
  return WithReason(std::string_view(reason));
}

// Sets the reason to the error's message; an empty error leaves the reason as it was.
StateOption WithError(common::Error error);

}  // namespace rfid_agent::protoutils
