#pragma once

// The agent's outbound side as the layers above the gateway connection see it: a Service to
// report through, the WaitToken each report hands back, and the PropertyDelta it carries. The
// gRPC implementation lives in rpc/; this library has no gRPC, so the device layer and its tests
// build without it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "gateway/gateway.pb.h"
#include "outbound/wait_token.h"
#include "protoutils/encoded_list.h"
#include "protoutils/thing_state.h"
#include "protoutils/thing_status.h"
#include "protoutils/to_value.h"

namespace rfid_agent::outbound {

// One property value to report.
struct PropertyDelta {
  PropertyDelta() = default;
  // Converts any value ToValue accepts.
  template <class T>
  PropertyDelta(std::string name, const T& value, std::int64_t timestamp = 0)
      : Name(std::move(name)), Value(protoutils::ToValue(value)), Timestamp(timestamp) {}

  std::string Name;  // a delta without a name is left out of the update
  protoutils::ValuePtr Value;
  std::int64_t Timestamp = 0;  // Unix milliseconds; 0 or less: the time the update is built
};

// Everything the agent sends to the gateway. Every operation but SynchronousRequestCommand
// returns at once with a token; the caller is never blocked by the network and may drop the
// token. A thing's reports reach the gateway in the order they were made, one call at a time;
// different things go out concurrently. Safe to call from any thread.
class Service {
 public:
  virtual ~Service() = default;

  // SendAsyncCommandRequest with the request unchanged.
  virtual WaitTokenPtr ASynchronousRequestCommand(gateway::CommandRequest request) = 0;
  // SendValueUpdate of the deltas with type WROTE.
  virtual WaitTokenPtr ConfirmPropertyWrite(std::uint64_t thingId,
                                            std::vector<PropertyDelta> deltas) = 0;
  // SendActionResponse with the response unchanged.
  virtual WaitTokenPtr ResponseToAction(gateway::ActionResponse response) = 0;
  // Blocks: sends the request and collects the commands the gateway streams back, until the
  // stream ends, the connection ends or the timeout passes (what was collected is returned).
  virtual common::Result<std::vector<gateway::AgentCommand>> SynchronousRequestCommand(
      gateway::CommandRequest request, std::chrono::nanoseconds timeout) = 0;
  // SendEventTrigger of the named event with the value, stamped now.
  virtual WaitTokenPtr TriggerEvent(std::uint64_t thingId, std::string eventName,
                                    protoutils::ValuePtr value) = 0;
  // SendValueUpdate of the deltas with type READ.
  virtual WaitTokenPtr UpdatePropertyValue(std::uint64_t thingId,
                                           std::vector<PropertyDelta> deltas) = 0;
  // SendEventTrigger of the event "state" with {"status", "reason"}, options applied in order.
  virtual WaitTokenPtr UpdateThingState(std::uint64_t thingId, protoutils::ThingStatus status,
                                        std::vector<protoutils::StateOption> options) = 0;
  // SendValueUpdate with the update unchanged; an update without deltas is not sent and its
  // token is at once REJECTED "no deltas to transmit".
  virtual WaitTokenPtr UpdateValue(gateway::Update update) = 0;
  // SendValueUpdate (READ) of the property `name` = the first `count` entries of the list. The
  // list is encoded when the report is sent, not now. While the thing's previous report is
  // still on its way, a newer count of the same list replaces the report waiting for it (the
  // list only grows, so no entry is lost); the token is then that report's.
  virtual WaitTokenPtr UpdatePropertyList(
      std::uint64_t thingId, std::string_view name,
      const std::shared_ptr<const protoutils::EncodedList>& list, std::size_t count) = 0;
};

}  // namespace rfid_agent::outbound
