#pragma once

#include <cstdint>
#include <string>

#include "common.pb.h"
#include "protoutils/to_value.h"

namespace rfid_agent::protoutils {

// The encoding of ValueUpdated {timestamp, ToValue(value)}, as carried in Delta.value and
// Trigger.value. A value that converts to nothing leaves ValueUpdated.value unset.
std::string EncodeValueUpdated(const ::api::ValueUpdated& update);

template <class T>
std::string EncodeValueUpdated(std::int64_t timestamp, const T& value) {
  ::api::ValueUpdated update;
  update.set_timestamp(timestamp);
  if (!ToValueInto(*update.mutable_value(), value)) update.clear_value();
  return EncodeValueUpdated(update);
}

}  // namespace rfid_agent::protoutils
