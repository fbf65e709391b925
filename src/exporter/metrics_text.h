#pragma once

#include <string>

#include "metrics/metrics.h"

namespace rfid_agent::exporter {

// Every count of the agent in Prometheus' text exposition format, names prefixed "rfid_agent_".
std::string RenderMetrics(const metrics::AgentMetrics& counts);

}  // namespace rfid_agent::exporter
