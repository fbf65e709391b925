#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "exporter/http_server.h"
#include "exporter/listen_address.h"
#include "exporter/metrics_text.h"
#include "metrics/metrics.h"
#include "metrics/thing_metrics.h"

namespace rfid_agent::exporter {

// What the endpoint tells beside the counts.
struct EndpointInfo {
  BuildInfo build;
  // Whether the agent is getting on with its work; none: alive while it serves.
  std::function<bool()> alive;
};

// GET /: a small HTML page linking the three below. GET /metrics: the counts, the agent's and
// the things', in Prometheus' text format. GET /healthz (readiness): 200 "ok" while
// the gateway command stream is up, else 503. GET /livez (liveness): 200 "ok" while the agent
// runs and info.alive says so, else 503; a gateway outage does not touch it. Anything else: 404.
HttpResponse Route(std::string_view path, const metrics::AgentMetrics& counts,
                   const metrics::ThingRegistry& things, const EndpointInfo& info = {});

// Serves Route over the process's counts and things. Logs where it listens, or why it could not,
// and then returns null: the agent runs on without metrics.
std::unique_ptr<HttpServer> StartMetricsEndpoint(const ListenAddress& address,
                                                 std::string_view configured,
                                                 EndpointInfo info = {});

}  // namespace rfid_agent::exporter
