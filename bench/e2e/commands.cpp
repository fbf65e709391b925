/*
 * Builds the protobuf messages that drive the agent: a thing, its configuration, the ready status
 * and an action. Each function fills a fresh AgentCommand and returns it by value, so they share
 * no state and sending is left to the caller. The mutable_ accessors create a nested part on first
 * use, so optional parts are touched only when there is something to put in them.
 */
#include "e2e/commands.h"

namespace rfid_agent::bench {

gateway::AgentCommand ThingCommand(std::uint64_t thing) {
  gateway::AgentCommand command;
  gateway::Thing* created = command.mutable_thing();
  created->mutable_id()->set_thingid(thing);
  created->add_type("uhf-reader");
  return command;
}

gateway::AgentCommand ConfigCommand(std::uint64_t thing, const std::string& address,
                                    const ThingSettings& settings) {
  gateway::AgentCommand command;
  gateway::Config* config = command.mutable_config();
  config->mutable_id()->set_thingid(thing);
  auto& fields = *config->mutable_value()->mutable_fields();
  fields["address"].set_string_value(address);
  auto& power = *fields["power"].mutable_struct_value()->mutable_fields();
  power["tx"].set_number_value(26);
  power["rx"].set_number_value(20);
  fields["region"].set_string_value("europe");
  // Zero and negative values both leave the key out; a 0 is not sent.
  if (settings.report_interval_ms > 0) {
    fields["report_interval"].set_number_value(settings.report_interval_ms);
  }
  if (!settings.scan_report.empty()) fields["scan_report"].set_string_value(settings.scan_report);
  // Indexing the map inserts the key, so doing it outside this check would send an empty presence
  // object.
  if (settings.depart_after_ms > 0) {
    auto& presence = *fields["presence"].mutable_struct_value()->mutable_fields();
    presence["depart_after"].set_number_value(settings.depart_after_ms);
  }
  return command;
}

gateway::AgentCommand ReadyCommand() {
  gateway::AgentCommand command;
  command.mutable_communicationstatus()->set_status(gateway::ComState::READY);
  return command;
}

gateway::AgentCommand ActionCommand(std::uint64_t thing, const std::string& name,
                                    const std::string& action_id, std::int64_t active_ms,
                                    std::int64_t idle_ms) {
  gateway::AgentCommand command;
  gateway::Action* action = command.mutable_action();
  action->mutable_id()->set_thingid(thing);
  action->mutable_id()->set_name(name);
  action->mutable_request()->set_action_id(action_id);
  // Without a positive active_ms the request carries no input at all and idle_ms is dropped.
  if (active_ms > 0) {
    auto& input =
        *action->mutable_request()->mutable_input()->mutable_struct_value()->mutable_fields();
    input["active_time"].set_number_value(static_cast<double>(active_ms));
    input["idle_time"].set_number_value(static_cast<double>(idle_ms));
  }
  return command;
}

}  // namespace rfid_agent::bench
