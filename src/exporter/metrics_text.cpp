#include "exporter/metrics_text.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <optional>
#include <vector>

#include "exporter/process_stats.h"

namespace rfid_agent::exporter {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

ClientMetric Counted(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.counter.value = value;
  metric.gauge.value = value;
  return metric;
}

MetricFamily Family(std::string name, std::string help, MetricType type,
                    std::vector<ClientMetric> metrics) {
  return {std::move(name), std::move(help), type, std::move(metrics)};
}

MetricFamily CounterOf(std::string name, std::string help, const metrics::Counter& counter) {
  return Family(std::move(name), std::move(help), MetricType::Counter,
                {Counted(static_cast<double>(counter.Value()))});
}

MetricFamily GaugeOf(std::string name, std::string help, std::int64_t value) {
  return Family(std::move(name), std::move(help), MetricType::Gauge,
                {Counted(static_cast<double>(value))});
}

// A counter per pair of labels, every pair listed, zeros included, so series never appear late.
template <class Kind, class Table>
MetricFamily PerOutcome(std::string name, std::string help, std::string kindLabel,
                        const Table& table) {
  std::vector<ClientMetric> metrics;
  for (std::size_t kind = 0; kind < metrics::SizeOf<Kind>(); ++kind) {
    for (std::size_t outcome = 0; outcome < metrics::SizeOf<metrics::Outcome>(); ++outcome) {
      metrics.push_back(Counted(
          static_cast<double>(table[kind][outcome].Value()),
          {{kindLabel, std::string(metrics::Name(static_cast<Kind>(kind)))},
           {"result", std::string(metrics::Name(static_cast<metrics::Outcome>(outcome)))}}));
    }
  }
  return Family(std::move(name), std::move(help), MetricType::Counter, std::move(metrics));
}

MetricFamily Readers(const metrics::AgentMetrics& counts) {
  std::vector<ClientMetric> metrics;
  for (std::size_t state = 0; state < metrics::SizeOf<metrics::ReaderState>(); ++state) {
    metrics.push_back(
        Counted(static_cast<double>(counts.readers[state].Value()),
                {{"state", std::string(metrics::Name(static_cast<metrics::ReaderState>(state)))}}));
  }
  return Family("rfid_agent_readers", "Readers held, by the thing state last reported for them",
                MetricType::Gauge, std::move(metrics));
}

MetricFamily RequestDurations(const metrics::DurationHistogram& histogram) {
  const metrics::DurationHistogram::Snapshot snapshot = histogram.Read();
  ClientMetric metric;
  metric.histogram.sample_count = snapshot.count;
  metric.histogram.sample_sum = std::chrono::duration<double>(snapshot.sum).count();
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < metrics::DurationHistogram::kBounds.size(); ++i) {
    cumulative += snapshot.counts[i];
    metric.histogram.bucket.push_back(
        {cumulative,
         std::chrono::duration<double>(metrics::DurationHistogram::kBounds[i]).count()});
  }
  // prometheus-cpp writes the +Inf bucket from the sample count.
  return Family("rfid_agent_reader_request_duration_seconds",
                "Request/answer exchanges with the readers, from sending to the answer or failure",
                MetricType::Histogram, {metric});
}

// The process metrics every Prometheus client library exports, under their standard names.
void AddProcessFamilies(std::vector<MetricFamily>& families) {
  const std::optional<ProcessStats> stats = ReadProcessStats();
  if (!stats) return;
  families.push_back(Family("process_cpu_seconds_total",
                            "Total user and system CPU time spent in seconds.", MetricType::Counter,
                            {Counted(stats->cpuSeconds)}));
  families.push_back(Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                            MetricType::Gauge,
                            {Counted(static_cast<double>(stats->residentBytes))}));
  families.push_back(Family("process_open_fds", "Number of open file descriptors.",
                            MetricType::Gauge, {Counted(static_cast<double>(stats->openFds))}));
  families.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                            MetricType::Gauge, {Counted(static_cast<double>(stats->maxFds))}));
  families.push_back(Family("process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.",
                            MetricType::Gauge, {Counted(stats->startTimeSeconds)}));
}

}  // namespace

std::string RenderMetrics(const metrics::AgentMetrics& counts, const BuildInfo& build) {
  std::vector<MetricFamily> families = {
      GaugeOf("rfid_agent_gateway_connected", "1 while the gateway command stream is up, else 0",
              counts.gatewayStreams.Value() > 0 ? 1 : 0),
      CounterOf("rfid_agent_gateway_connections_total", "Connections made to the gateway",
                counts.gatewayConnections),
      CounterOf("rfid_agent_gateway_restarts_total",
                "Reconnections to the gateway after a lost connection", counts.gatewayRestarts),
      PerOutcome<metrics::CommandKind>("rfid_agent_commands_total",
                                       "Gateway commands received, by kind and acknowledgement",
                                       "kind", counts.commands),
      PerOutcome<metrics::OutboundMethod>("rfid_agent_outbound_calls_total",
                                          "Calls to the gateway ended, by method and result",
                                          "method", counts.outboundCalls),
      GaugeOf("rfid_agent_outbound_calls_in_flight", "Calls to the gateway not ended yet",
              counts.outboundInFlight.Value()),
      Readers(counts),
      CounterOf("rfid_agent_tag_reads_total", "Tags the readers sent during scans",
                counts.tagReads),
      CounterOf("rfid_agent_tags_dropped_total",
                "Tags read but dropped: the gateway far behind, a full list, or outside any window",
                counts.tagsDropped),
      CounterOf("rfid_agent_tags_undelivered_total",
                "Tags listed whose list the gateway never took: its call failed",
                counts.tagsUndelivered),
      CounterOf("rfid_agent_tags_filtered_total",
                "Tags read but left out by their reader's EPC and signal strength filters",
                counts.tagsFiltered),
      CounterOf("rfid_agent_scan_updates_sent_total", "\"scan\" lists sent to the gateway",
                counts.scanUpdatesSent),
      CounterOf("rfid_agent_scan_updates_coalesced_total",
                "\"scan\" lists merged into one still waiting to be sent",
                counts.scanUpdatesCoalesced),
      RequestDurations(counts.readerRequests),
      CounterOf("rfid_agent_log_lines_dropped_total",
                "Log lines lost because standard output would not take them",
                counts.logLinesDropped),
      Family("rfid_agent_build_info", "1, labelled with the agent's version and commit",
             MetricType::Gauge,
             {Counted(1, {{"version", build.version}, {"commit", build.commit}})}),
  };
  AddProcessFamilies(families);
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace rfid_agent::exporter
