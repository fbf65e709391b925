#pragma once

#include <string>

#include "gateway/gateway.pb.h"

namespace rfid_agent::rpc {

// The name of a command's variant ("thing", "action", ...); "<nil>" when none is set.
std::string CommandVariantName(const gateway::AgentCommand& command);
// The printed form of a command's payload in "command type not supported: ..." errors.
std::string CommandVariantText(const gateway::AgentCommand& command);

}  // namespace rfid_agent::rpc
