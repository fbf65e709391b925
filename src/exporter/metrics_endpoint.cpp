/*
 * Maps request paths to answers and starts the HTTP server that gives them. The handler runs on
 * the server's thread and reads the process-wide counts anew for each request, so nothing is kept
 * between scrapes.
 */
#include "exporter/metrics_endpoint.h"

#include "common/log.h"
#include "exporter/metrics_text.h"

namespace rfid_agent::exporter {

namespace log = common::log;

namespace {

// What a person opening the endpoint in a browser finds: where to go from here.
constexpr std::string_view kIndexPage =
    "<!DOCTYPE html>\n"
    "<html><head><meta charset=\"utf-8\"><title>rfid-agent</title></head><body>\n"
    "<h1>rfid-agent</h1>\n"
    "<ul>\n"
    "<li><a href=\"/metrics\">/metrics</a>: counts in Prometheus' text format</li>\n"
    "<li><a href=\"/healthz\">/healthz</a>: ready while the gateway command stream is up</li>\n"
    "<li><a href=\"/livez\">/livez</a>: alive while no working thread is stuck</li>\n"
    "</ul>\n"
    "</body></html>\n";

}  // namespace

// Compares paths exactly, so "/metrics/" is a 404. Reads only what it is handed, which lets it be
// called without a server.
HttpResponse Route(std::string_view path, const metrics::AgentMetrics& counts,
                   const metrics::ThingRegistry& things, const EndpointInfo& info) {
  if (path == "/") return {200, "text/html; charset=utf-8", std::string(kIndexPage)};
  if (path == "/metrics") {
    return {200, "text/plain; version=0.0.4; charset=utf-8",
            RenderMetrics(counts, things, info.build)};
  }
  if (path == "/livez") {
    // The test for an unset function comes first, because calling an empty std::function throws.
    if (!info.alive || info.alive()) return {200, "text/plain; charset=utf-8", "ok\n"};
    return {503, "text/plain; charset=utf-8", "agent thread stuck\n"};
  }
  if (path == "/healthz") {
    // The gauge counts streams, so one above zero is enough to be ready.
    if (counts.gatewayStreams.Value() > 0) return {200, "text/plain; charset=utf-8", "ok\n"};
    return {503, "text/plain; charset=utf-8", "gateway command stream down\n"};
  }
  return {404, "text/plain; charset=utf-8", "not found\n"};
}

std::unique_ptr<HttpServer> StartMetricsEndpoint(const ListenAddress& address,
                                                 std::string_view configured, EndpointInfo info) {
  // The handler owns info, which therefore lasts as long as the server that calls it.
  auto server = HttpServer::Listen(address, [info = std::move(info)](std::string_view path) {
    return Route(path, metrics::Agent(), metrics::Things(), info);
  });
  if (!server.ok()) {
    // Logs the text as configured, since there is no bound address to tell.
    log::Error("Metrics endpoint not started",
               {log::String("address", std::string(configured)), log::Err(server.error())});
    return nullptr;
  }
  // Address() rather than the configured text, so that port 0 shows as the port really in use.
  log::Info("Metrics endpoint listening", {log::String("address", (*server)->Address())});
  return std::move(server).value();
}

}  // namespace rfid_agent::exporter
