/*
 * Turns the payload case of an agent command into fixed text for error messages. The printed form
 * wraps the name, so a command without a payload gives "%!g(<nil>)".
 */
#include "rpc/command_text.h"

namespace rfid_agent::rpc {

std::string CommandVariantName(const gateway::AgentCommand& command) {
  switch (command.data_case()) {
    case gateway::AgentCommand::kThing:
      return "thing";
    case gateway::AgentCommand::kProperty:
      return "property";
    case gateway::AgentCommand::kDelete:
      return "delete";
    case gateway::AgentCommand::kWrite:
      return "write";
    case gateway::AgentCommand::kWrites:
      return "writes";
    case gateway::AgentCommand::kAction:
      return "action";
    case gateway::AgentCommand::kConfig:
      return "config";
    case gateway::AgentCommand::kCommunicationStatus:
      return "communicationStatus";
    case gateway::AgentCommand::DATA_NOT_SET:
      break;
  }
  // Reached for an unset payload, and for a case value outside those listed, as the switch has no
  // default.
  return "<nil>";
}

std::string CommandVariantText(const gateway::AgentCommand& command) {
  // The marker of a formatting directive that met a value it cannot print as a number.
  return "%!g(" + CommandVariantName(command) + ")";
}

}  // namespace rfid_agent::rpc
