#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstddef>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/result.h"
#include "gateway/gateway.pb.h"
#include "gateway_sim/gateway_sim.h"

namespace rfid_agent::gateway_sim {

// One step of a scenario. A scenario file is a JSON object {"steps": [step, ...]} (or just the
// list); each step is an object with one key:
//
//   {"thing": 7}  or  {"thing": {"id": 7, "type": ["reader"], "attributes": {...}}}
//   {"config": {"id": 7, "value": {"address": "127.0.0.1", "power": {"tx": 30, "rx": 30},
//               "region": "EU"}}}                       (no "value": a config without one)
//   {"property": {"id": 7, "name": "p", "type": 9, "value": ..., "attributes": {...},
//                 "maximum": ..., "minimum": ...}}
//   {"delete": {"id": 7, "name": ""}}
//   {"write": {"id": 7, "name": "p", "value": ...}}
//   {"writes": [{"id": 7, "name": "p", "value": ...}, ...]}
//   {"action": {"id": 7, "name": "single_scan", "action_id": "a1", "input": {...}}}
//   {"state": "INITIALIZE"}  or  {"state": {"status": "ERROR", "msg": "..."}}
//   {"command": <AgentCommand in the protobuf JSON mapping>}
//   {"pause": 1500}                                      milliseconds
//   {"wait_acks": 5000}                                  every command so far acknowledged
//   {"wait": {"event": "action_response", "count": 1, "timeout": 10000}}
//                                                        count more events of that kind than
//                                                        earlier waits of the scenario took
//   {"end": "UNAVAILABLE"}  or  {"end": {"code": "NOT_FOUND", "message": "..."}}
//                                                        ends the command stream
//   {"exit": true}                                       ends the scenario and the simulator
//
// Ids are thing ids (numbers); action ids default to "action-N"; values are any JSON.
struct Step {
  enum class Kind { Command, Pause, WaitAcks, WaitEvent, End, Exit };
  Kind kind = Kind::Command;
  gateway::AgentCommand command;
  std::chrono::milliseconds duration{0};  // the pause, or the wait's time limit
  EventKind event = EventKind::Ack;
  std::size_t count = 1;
  grpc::Status status;
};

struct Scenario {
  std::vector<Step> steps;
};

common::Result<Scenario> ParseScenario(std::string_view json);
common::Result<Step> ParseStep(std::string_view json);

// Runs the steps on one command stream: the simulator's current stream (whichever that is when
// a step runs), or the numbered one. Returns whether an exit step was reached; an error when a
// wait timed out or, on the current stream, when no stream was open when a command was due.
// Ends early, without error, when context ends, and on a numbered stream when that stream has
// ended: its scenario ends with it.
common::Result<bool> RunScenario(GatewaySim& sim, const Scenario& scenario,
                                 const common::ContextPtr& context,
                                 int stream = GatewaySim::kCurrentStream);

}  // namespace rfid_agent::gateway_sim
