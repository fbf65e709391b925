#pragma once

#include <string>

#include "metrics/metrics.h"

namespace rfid_agent::exporter {

// The build the metrics come from, shown as rfid_agent_build_info.
struct BuildInfo {
  std::string version;
  std::string commit;
};

// Every count of the agent in Prometheus' text exposition format, names prefixed "rfid_agent_",
// then the build and the standard process_* metrics of this process.
std::string RenderMetrics(const metrics::AgentMetrics& counts, const BuildInfo& build = {});

}  // namespace rfid_agent::exporter
