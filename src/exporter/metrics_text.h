#pragma once

#include <string>

#include "metrics/metrics.h"
#include "metrics/thing_metrics.h"

namespace rfid_agent::exporter {

// The build the metrics come from, shown as rfid_agent_build_info.
struct BuildInfo {
  std::string version;
  std::string revision;  // the checkout's abbreviated commit, "-dirty" when it had changes
};

// Every count of the agent in Prometheus' text exposition format, names prefixed "rfid_agent_":
// the agent's, each listed thing's (labelled "thing"), the build, then the standard process_*
// metrics of this process.
std::string RenderMetrics(const metrics::AgentMetrics& counts, const metrics::ThingRegistry& things,
                          const BuildInfo& build = {});

}  // namespace rfid_agent::exporter
