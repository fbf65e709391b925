#pragma once

#include <cstdint>
#include <string_view>

#include "common.pb.h"
#include "common/clock.h"
#include "gateway/gateway.pb.h"
#include "protoutils/to_value.h"

namespace rfid_agent::protoutils {

namespace detail {
::gateway::ActionResponse FinishActionResponse(std::uint64_t thingId, std::string_view actionId,
                                               std::string_view action,
                                               ::api::ResponseStatus status,
                                               ::api::ActionExecuted& executed);
}  // namespace detail

// The response to an executed action: ID {thingId, action} and the encoding of
// ActionExecuted {actionId, now, status, ToValue(value)}. A value that converts to nothing
// (a null Value pointer, such as an absent action input) leaves the output unset.
template <class T>
::gateway::ActionResponse ActionResponse(std::uint64_t thingId, std::string_view actionId,
                                         std::string_view action, ::api::ResponseStatus status,
                                         const T& value) {
  ::api::ActionExecuted executed;
  executed.set_timestamp(common::UnixMilli());
  if (!ToValueInto(*executed.mutable_output(), value)) executed.clear_output();
  return detail::FinishActionResponse(thingId, actionId, action, status, executed);
}

}  // namespace rfid_agent::protoutils
