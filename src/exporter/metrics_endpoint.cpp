#include "exporter/metrics_endpoint.h"

#include "common/log.h"
#include "exporter/metrics_text.h"

namespace rfid_agent::exporter {

namespace log = common::log;

HttpResponse Route(std::string_view path, const metrics::AgentMetrics& counts,
                   const EndpointInfo& info) {
  if (path == "/metrics") {
    return {200, "text/plain; version=0.0.4; charset=utf-8", RenderMetrics(counts, info.build)};
  }
  if (path == "/livez") {
    if (!info.alive || info.alive()) return {200, "text/plain; charset=utf-8", "ok\n"};
    return {503, "text/plain; charset=utf-8", "agent thread stuck\n"};
  }
  if (path == "/healthz") {
    if (counts.gatewayStreams.Value() > 0) return {200, "text/plain; charset=utf-8", "ok\n"};
    return {503, "text/plain; charset=utf-8", "gateway command stream down\n"};
  }
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

std::unique_ptr<HttpServer> StartMetricsEndpoint(const ListenAddress& address,
                                                 std::string_view configured, EndpointInfo info) {
  auto server = HttpServer::Listen(address, [info = std::move(info)](std::string_view path) {
    return Route(path, metrics::Agent(), info);
  });
  if (!server.ok()) {
    log::Error("Metrics endpoint not started",
               {log::String("address", std::string(configured)), log::Err(server.error())});
    return nullptr;
  }
  log::Info("Metrics endpoint listening", {log::String("address", (*server)->Address())});
  return std::move(server).value();
}

}  // namespace rfid_agent::exporter
