/*
 * Converts a StateUpdate through its Fields() and builds the options that edit its reason.
 */
#include "protoutils/thing_state.h"

namespace rfid_agent::protoutils {

ValuePtr StateUpdate::ToValue() const {
  return protoutils::ToValue(*this);
}

StateOption WithReason(std::string_view reason) {
  // Copies the text, because the formatting overload passes a view of its local string.
  return [reason = std::string(reason)](StateUpdate& state) { state.Reason = reason; };
}

StateOption WithError(common::Error error) {
  return [error = std::move(error)](StateUpdate& state) {
    if (error) state.Reason = error.Message();
  };
}

}  // namespace rfid_agent::protoutils
