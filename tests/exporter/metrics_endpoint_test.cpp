#include "exporter/metrics_endpoint.h"

#include <gtest/gtest.h>

#include "exporter/metrics_text.h"

namespace rfid_agent::exporter {
namespace {

using namespace std::chrono_literals;

TEST(MetricsEndpointTest, HealthFollowsTheCommandStream) {
  metrics::AgentMetrics counts;
  HttpResponse health = Route("/healthz", counts);
  EXPECT_EQ(health.status, 503);
  {
    const metrics::GaugeScope up(counts.gatewayStreams);
    health = Route("/healthz", counts);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
  }
  EXPECT_EQ(Route("/healthz", counts).status, 503);
  EXPECT_EQ(Route("/", counts).status, 404);
  EXPECT_EQ(Route("/metrics/", counts).status, 404);
}

TEST(MetricsEndpointTest, RendersEveryCountInTheTextFormat) {
  metrics::AgentMetrics counts;
  const metrics::GaugeScope up(counts.gatewayStreams);
  counts.gatewayConnections.Add(2);
  counts.gatewayRestarts.Add();
  counts.Command(metrics::CommandKind::Action, metrics::Outcome::Success).Add(3);
  counts.Command(metrics::CommandKind::Config, metrics::Outcome::Failure).Add();
  counts.OutboundCall(metrics::OutboundMethod::SendEventTrigger, metrics::Outcome::Failure).Add();
  counts.outboundInFlight.Add(4);
  metrics::ReaderStateCount reader(counts);
  reader.Set(metrics::ReaderState::Warning);
  counts.tagReads.Add(1500);
  counts.tagsDropped.Add(7);
  counts.scanUpdatesSent.Add(12);
  counts.scanUpdatesCoalesced.Add(5);
  counts.readerRequests.Observe(2ms);
  counts.readerRequests.Observe(30ms);
  counts.readerRequests.Observe(10s);
  counts.logLinesDropped.Add(9);

  const HttpResponse response = Route("/metrics", counts);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.contentType, "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = response.body;
  for (const std::string line : {
           "# TYPE rfid_agent_gateway_connected gauge\nrfid_agent_gateway_connected 1\n",
           "# TYPE rfid_agent_gateway_connections_total counter\n"
           "rfid_agent_gateway_connections_total 2\n",
           "\nrfid_agent_gateway_restarts_total 1\n",
           "\nrfid_agent_commands_total{kind=\"action\",result=\"success\"} 3\n",
           "\nrfid_agent_commands_total{kind=\"config\",result=\"failure\"} 1\n",
           "\nrfid_agent_commands_total{kind=\"thing\",result=\"success\"} 0\n",
           "\nrfid_agent_outbound_calls_total{method=\"SendEventTrigger\",result=\"failure\"} 1\n",
           "\nrfid_agent_outbound_calls_total{method=\"SendValueUpdate\",result=\"success\"} 0\n",
           "\nrfid_agent_outbound_calls_in_flight 4\n",
           "# TYPE rfid_agent_readers gauge\n",
           "\nrfid_agent_readers{state=\"warning\"} 1\n",
           "\nrfid_agent_readers{state=\"online\"} 0\n",
           "\nrfid_agent_tag_reads_total 1500\n",
           "\nrfid_agent_tags_dropped_total 7\n",
           "\nrfid_agent_scan_updates_sent_total 12\n",
           "\nrfid_agent_scan_updates_coalesced_total 5\n",
           "# TYPE rfid_agent_reader_request_duration_seconds histogram\n",
           "\nrfid_agent_reader_request_duration_seconds_count 3\n",
           "\nrfid_agent_reader_request_duration_seconds_bucket{le=\"0.001\"} 0\n",
           "\nrfid_agent_reader_request_duration_seconds_bucket{le=\"0.0025\"} 1\n",
           "\nrfid_agent_reader_request_duration_seconds_bucket{le=\"0.05\"} 2\n",
           "\nrfid_agent_reader_request_duration_seconds_bucket{le=\"5\"} 2\n",
           "\nrfid_agent_reader_request_duration_seconds_bucket{le=\"+Inf\"} 3\n",
           "# TYPE rfid_agent_log_lines_dropped_total counter\n"
           "rfid_agent_log_lines_dropped_total 9\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
  EXPECT_NE(text.find("\nrfid_agent_reader_request_duration_seconds_sum 10.032"), std::string::npos)
      << text;
}

}  // namespace
}  // namespace rfid_agent::exporter
