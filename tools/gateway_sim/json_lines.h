#pragma once

// The JSON lines gateway-sim prints, one per event, with "event" as the first key. The demo's
// scripts read these lines: their keys and order are part of the tool's interface.

#include <google/protobuf/message.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "common.pb.h"
#include "gateway_sim/event.h"
#include "gateway_sim/event_log.h"

namespace rfid_agent::gateway_sim {

// The protobuf JSON form of a message, with the encoded messages inside `bytes` fields
// (Delta.value, Trigger.value, ActionResponse.actionExecuted) decoded into objects.
std::string MessageJson(const google::protobuf::Message& message);

using Metadata = std::map<std::string, std::string>;

// The agent's metadata appears without its token and controller secret.
std::string ListeningLine(std::string_view host, int port);
std::string StreamLine(int stream, const Metadata& metadata);
std::string StreamEndLine(int stream);
std::string RefusedLine(std::string_view method, const Metadata& metadata, std::string_view reason);
// `command` is the number of the command the Ack answers; 0 marks the stream's greeting.
std::string AckLine(int stream, std::size_t command, const api::Ack& ack);
// A message of the agent, or (EventKind::Sent) a command to it; stream 0 is left out.
std::string MessageLine(EventKind kind, int stream, const google::protobuf::Message& message);
// The counts per event kind, the triggers' per event name, and the deltas and bytes of the
// updates.
std::string SummaryLine(const Totals& totals);

}  // namespace rfid_agent::gateway_sim
