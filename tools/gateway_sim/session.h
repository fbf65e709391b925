#pragma once

#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "common.pb.h"
#include "gateway_sim/command_stream.h"

namespace rfid_agent::gateway_sim {

// What the simulator keeps of one command stream: its session, and the stream's number and
// acknowledgements for the scenario's waits.
struct Session {
  explicit Session(std::shared_ptr<CommandSession> session) : commands(std::move(session)) {}

  const std::shared_ptr<CommandSession> commands;
  // Guarded by the simulator's state lock.
  int number = 0;
  std::size_t sent = 0;
  std::vector<api::Ack> acks;
};

}  // namespace rfid_agent::gateway_sim
