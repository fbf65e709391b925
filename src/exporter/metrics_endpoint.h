#pragma once

#include <memory>
#include <string_view>

#include "exporter/http_server.h"
#include "exporter/listen_address.h"
#include "metrics/metrics.h"

namespace rfid_agent::exporter {

// GET /metrics: the counts in Prometheus' text format. GET /healthz: 200 "ok" while the
// gateway command stream is up, else 503. Anything else: 404.
HttpResponse Route(std::string_view path, const metrics::AgentMetrics& counts);

// Serves Route over the process's counts. Logs where it listens, or why it could not, and
// then returns null: the agent runs on without metrics.
std::unique_ptr<HttpServer> StartMetricsEndpoint(const ListenAddress& address,
                                                 std::string_view configured);

}  // namespace rfid_agent::exporter
