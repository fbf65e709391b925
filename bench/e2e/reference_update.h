#pragma once

// The Updates a plain client sends to measure the bare unary-call rates the agent's delivery
// rate is compared with. Both name thing 0, which is no reader of a run, so the gateway's
// record of the run ignores them.

#include <cstddef>
#include <string>
#include <vector>

#include "gateway/gateway.pb.h"

namespace rfid_agent::bench {

// A tiny Update: one Delta holding a short text.
gateway::Update SmallUpdate();

// An Update shaped like the agent's "scan" report: one Delta {id {0, "scan"}, READ, value =
// api.ValueUpdated {timestamp, Value {list_value {entries strings}}} serialized}, the strings
// taken from epcs in turn (EPCs of 24 hex digits, as the readers send them). epcs must not be
// empty when entries > 0.
gateway::Update ScanListUpdate(std::size_t entries, const std::vector<std::string>& epcs);

}  // namespace rfid_agent::bench
