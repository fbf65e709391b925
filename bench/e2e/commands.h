#pragma once

#include <cstdint>
#include <string>

#include "gateway/gateway.pb.h"

namespace rfid_agent::bench {

// The commands the benchmark's gateway sends down the command stream.
gateway::AgentCommand ThingCommand(std::uint64_t thing);
// The optional keys of a reader thing's configuration; each is left out at its default.
struct ThingSettings {
  int report_interval_ms = 0;  // "report_interval"
  std::string scan_report;     // "scan_report": "unique", ...
  int depart_after_ms = 0;     // "presence": {"depart_after": ms}
};
// {"address": address, "power": {"tx": 26, "rx": 20}, "region": "europe"} and the settings.
gateway::AgentCommand ConfigCommand(std::uint64_t thing, const std::string& address,
                                    const ThingSettings& settings = {});
gateway::AgentCommand ReadyCommand();
// An action with {"active_time": ms, "idle_time": ms} as input when active_ms > 0.
gateway::AgentCommand ActionCommand(std::uint64_t thing, const std::string& name,
                                    const std::string& action_id, std::int64_t active_ms = 0,
                                    std::int64_t idle_ms = 0);

}  // namespace rfid_agent::bench
