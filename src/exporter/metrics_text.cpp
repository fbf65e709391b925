/*
 * Turns the agent's counters, gauges and histograms into Prometheus metric families and serialises
 * them as text. Small helpers each build one family; RenderMetrics lists the agent's own, then has
 * the families of the things and of the process appended to the same vector. Everything is read
 * while rendering and nothing is kept afterwards. Family names and labels are what outside queries
 * refer to, so changing one breaks those queries.
 */
#include "exporter/metrics_text.h"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exporter/process_stats.h"

namespace rfid_agent::exporter {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Sets both the counter and the gauge, so the same helper does for either type: the serialiser
// writes the one that the family's type names and ignores the other.
ClientMetric Counted(double value, std::vector<ClientMetric::Label> labels = {}) {
  ClientMetric metric;
  metric.label = std::move(labels);
  metric.counter.value = value;
  metric.gauge.value = value;
  return metric;
}

// The braces fill the library's struct by position, so the order of name, help, type and metrics
// matters.
MetricFamily Family(std::string name, std::string help, MetricType type,
                    std::vector<ClientMetric> metrics) {
  return {std::move(name), std::move(help), type, std::move(metrics)};
}

// Values travel as double, which holds whole numbers exactly up to 2^53.
MetricFamily CounterOf(std::string name, std::string help, const metrics::Counter& counter) {
  return Family(std::move(name), std::move(help), MetricType::Counter,
                {Counted(static_cast<double>(counter.Value()))});
}

// Takes a plain value rather than a gauge object, so that a caller can pass something derived, as
// the gateway-connected family does with its 1 or 0.
MetricFamily GaugeOf(std::string name, std::string help, std::int64_t value) {
  return Family(std::move(name), std::move(help), MetricType::Gauge,
                {Counted(static_cast<double>(value))});
}

// A counter per pair of labels, every pair listed, zeros included, so series never appear late.
template <class Kind, class Table>
MetricFamily PerOutcome(std::string name, std::string help, std::string kindLabel,
                        const Table& table) {
  // Kind cannot be deduced from the arguments, so callers name it. The table is indexed by the
  // numeric values of both enums, which must therefore run from 0 without gaps and match the
  // table's dimensions. With 3 kinds and 2 outcomes this gives 6 series, grouped by kind.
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

// One series for each state, zeros included. A gauge, since a reader that changes state leaves one
// count and joins another.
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

// Turns counts held per bucket into the running totals that Prometheus expects, where each bucket
// includes all the smaller ones. Counts of 2, 0 and 3 become 2, 2 and 5; with a sample count of 6,
// the remaining sample lies above the last bound and shows only in +Inf.
template <class Histogram>
MetricFamily HistogramOf(std::string name, std::string help, const Histogram& histogram) {
  // Read once, so that the count, the sum and the buckets all come from the same snapshot.
  const typename Histogram::Snapshot snapshot = histogram.Read();
  ClientMetric metric;
  metric.histogram.sample_count = snapshot.count;
  // Converts to seconds, whatever unit the histogram keeps, as the "_seconds" in the family names
  // promises; the bounds below are converted the same way.
  metric.histogram.sample_sum = std::chrono::duration<double>(snapshot.sum).count();
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < Histogram::kBounds.size(); ++i) {
    cumulative += snapshot.counts[i];
    metric.histogram.bucket.push_back(
        {cumulative, std::chrono::duration<double>(Histogram::kBounds[i]).count()});
  }
  // prometheus-cpp writes the +Inf bucket from the sample count.
  return Family(std::move(name), std::move(help), MetricType::Histogram, {metric});
}

// The families of the things listed, one series (or one per state or result) per thing. Gauges
// name the reader's address too; counters do not, so a changed address does not restart them.
void AddThingFamilies(std::vector<MetricFamily>& families,
                      const std::vector<std::shared_ptr<const metrics::ThingMetrics>>& things) {
  // Listed by hand, so a new state must be added here: a thing in a state that is not listed would
  // show 0 in all its series.
  constexpr metrics::ReaderState kStates[] = {
      metrics::ReaderState::Offline, metrics::ReaderState::Online, metrics::ReaderState::Warning,
      metrics::ReaderState::Error};
  // One vector for each family, filled across all things before any family is built, because the
  // text format wants all series of a family together under a single heading.
  std::vector<ClientMetric> state, scanning, lastRead, reads, dropped, filtered, connects,
      recoveries;
  for (const auto& thing : things) {
    const std::string id = std::to_string(thing->ThingId());
    const std::string address = thing->Address();
    // Read once before the loop, so that a state changing meanwhile cannot show two states as 1
    // for the same thing. An online thing gives Online 1 and the other three 0.
    const metrics::ReaderState current = thing->State();
    for (const metrics::ReaderState each : kStates) {
      state.push_back(Counted(
          each == current ? 1 : 0,
          {{"thing", id}, {"address", address}, {"state", std::string(metrics::Name(each))}}));
    }
    scanning.push_back(Counted(thing->Scanning() ? 1 : 0, {{"thing", id}, {"address", address}}));
    // Seconds as a double keep the fraction. A time point still at its clock's epoch gives 0,
    // which the help text explains as never.
    lastRead.push_back(
        Counted(std::chrono::duration<double>(thing->LastRead().time_since_epoch()).count(),
                {{"thing", id}, {"address", address}}));
    reads.push_back(Counted(static_cast<double>(thing->reads.Value()), {{"thing", id}}));
    dropped.push_back(Counted(static_cast<double>(thing->readsDropped.Value()), {{"thing", id}}));
    filtered.push_back(Counted(static_cast<double>(thing->readsFiltered.Value()), {{"thing", id}}));
    // Results that have not happened yet are listed with 0, so each thing has its full set of
    // series from its first scrape.
    for (std::size_t outcome = 0; outcome < metrics::SizeOf<metrics::Outcome>(); ++outcome) {
      const std::string result(metrics::Name(static_cast<metrics::Outcome>(outcome)));
      connects.push_back(Counted(static_cast<double>(thing->connects[outcome].Value()),
                                 {{"thing", id}, {"result", result}}));
      recoveries.push_back(Counted(static_cast<double>(thing->recoveries[outcome].Value()),
                                   {{"thing", id}, {"result", result}}));
    }
  }
  // Without things the vectors are empty, and the families are left out rather than written as
  // headings with no series. Past this point each vector is moved into its family and must not be
  // used again.
  if (things.empty()) return;
  families.push_back(Family("rfid_agent_thing_state",
                            "1 for the thing state last reported for the reader, else 0",
                            MetricType::Gauge, std::move(state)));
  families.push_back(Family("rfid_agent_thing_scanning", "1 while a scan of the reader reads",
                            MetricType::Gauge, std::move(scanning)));
  families.push_back(Family("rfid_agent_thing_last_read_timestamp_seconds",
                            "When the reader last sent a tag, since the Unix epoch; 0 if never",
                            MetricType::Gauge, std::move(lastRead)));
  // The "thing" in these names keeps them apart from the agent-wide totals such as
  // rfid_agent_tag_reads_total; under a shared name, a sum would count each tag twice.
  families.push_back(Family("rfid_agent_thing_tag_reads_total", "Tags the reader sent during scans",
                            MetricType::Counter, std::move(reads)));
  families.push_back(Family("rfid_agent_thing_tags_dropped_total",
                            "Tags of the reader dropped: the gateway far behind, a full list, or "
                            "outside any window",
                            MetricType::Counter, std::move(dropped)));
  families.push_back(Family("rfid_agent_thing_tags_filtered_total",
                            "Tags of the reader left out by its EPC and signal strength filters",
                            MetricType::Counter, std::move(filtered)));
  families.push_back(Family("rfid_agent_thing_connects_total",
                            "Connects to the reader the gateway asked for, by result",
                            MetricType::Counter, std::move(connects)));
  families.push_back(Family("rfid_agent_thing_recoveries_total",
                            "Reconnection attempts after the reader's link was lost, by result",
                            MetricType::Counter, std::move(recoveries)));
}

// The process metrics every Prometheus client library exports, under their standard names.
void AddProcessFamilies(std::vector<MetricFamily>& families) {
  // Read once for all five families. Without stats the whole group is left out, as zeros would
  // look like real values and make the CPU counter seem to restart.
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
  // The value stays 0 if the limit could not be read; an unlimited one is the largest 64-bit
  // number and shows as about 1.8e19.
  families.push_back(Family("process_max_fds", "Maximum number of open file descriptors.",
                            MetricType::Gauge, {Counted(static_cast<double>(stats->maxFds))}));
  // A gauge holding a fixed moment rather than an uptime, so a query gets the uptime by
  // subtracting it from the current time, and a changed value reveals a restart.
  families.push_back(Family("process_start_time_seconds",
                            "Start time of the process since unix epoch in seconds.",
                            MetricType::Gauge, {Counted(stats->startTimeSeconds)}));
}

}  // namespace

// Each count is read as its family is built, not all at one instant, so related counts in the same
// scrape can be slightly apart while the agent is working.
std::string RenderMetrics(const metrics::AgentMetrics& counts, const metrics::ThingRegistry& things,
                          const BuildInfo& build) {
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
      HistogramOf("rfid_agent_reader_request_duration_seconds",
                  "Request/answer exchanges with the readers, from sending to the answer or "
                  "failure",
                  counts.readerRequests),
      HistogramOf("rfid_agent_read_acknowledgement_seconds",
                  "Tags from their read to the gateway's acknowledgement of the \"scan\" list "
                  "that first carried them",
                  counts.readAcknowledgements),
      CounterOf("rfid_agent_log_lines_dropped_total",
                "Log lines lost because standard output would not take them",
                counts.logLinesDropped),
      // "commit" repeats "revision", the name Prometheus exporters use, for queries written
      // before it.
      Family("rfid_agent_build_info", "1, labelled with the agent's version and revision",
             MetricType::Gauge,
             {Counted(1, {{"version", build.version},
                          {"revision", build.revision},
                          {"commit", build.revision}})}),
  };
  // The list holds shared pointers, which keep each thing alive while its counts are read.
  AddThingFamilies(families, things.List());
  AddProcessFamilies(families);
  // Families are written in the order of the vector.
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace rfid_agent::exporter
