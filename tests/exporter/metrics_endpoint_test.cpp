/*
 * Checks what the exporter answers for each path by calling the routing and rendering functions
 * directly, with no server in between. Each test builds its own counts and registry of things,
 * changes them and searches the rendered text for exact lines. Several expectations depend on
 * object lifetime: a gauge scope, a reader's state count or a thing's registration contributes
 * while it is held, so it must still exist when the text is rendered.
 */
#include "exporter/metrics_endpoint.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "exporter/metrics_text.h"

namespace rfid_agent::exporter {
namespace {

using namespace std::chrono_literals;

TEST(MetricsEndpointTest, HealthFollowsTheCommandStream) {
  metrics::AgentMetrics counts;
  const metrics::ThingRegistry things;
  HttpResponse health = Route("/healthz", counts, things);
  EXPECT_EQ(health.status, 503);
  {
    // The scope raises the stream gauge and lowers it again at the closing brace, so the next
    // request after the block sees the state of a lost stream.
    const metrics::GaugeScope up(counts.gatewayStreams);
    health = Route("/healthz", counts, things);
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body, "ok\n");
  }
  EXPECT_EQ(Route("/healthz", counts, things).status, 503);
  EXPECT_EQ(Route("/nowhere", counts, things).status, 404);
  // Paths are matched whole: a trailing slash makes a different, unknown path.
  EXPECT_EQ(Route("/metrics/", counts, things).status, 404);
}

// Liveness ignores the gateway: an orchestrator must not restart an agent waiting out an outage.
TEST(MetricsEndpointTest, LivenessFollowsTheAgentNotTheGateway) {
  metrics::AgentMetrics counts;
  const metrics::ThingRegistry things;
  bool alive = true;
  EndpointInfo info;
  // The check captures the flag by reference, so changing alive below changes the next answer
  // without building a new info.
  info.alive = [&alive] { return alive; };
  // The agent is alive here but has no gateway stream, so the two paths must disagree.
  EXPECT_EQ(Route("/healthz", counts, things, info).status, 503);
  EXPECT_EQ(Route("/livez", counts, things, info).status, 200);
  EXPECT_EQ(Route("/livez", counts, things, info).body, "ok\n");
  alive = false;
  EXPECT_EQ(Route("/livez", counts, things, info).status, 503);
  EXPECT_EQ(Route("/livez", counts, things).status, 200)
      << "alive while it serves, without a check";
}

// The build and the process, as every exporter shows them.
TEST(MetricsEndpointTest, RendersTheBuildAndTheProcess) {
  metrics::AgentMetrics counts;
  const metrics::ThingRegistry things;
  // The one revision given is expected under two labels, revision and commit.
  const std::string text = RenderMetrics(counts, things, {"1.2.3", "abc1234-dirty"});
  EXPECT_NE(text.find("\nrfid_agent_build_info{version=\"1.2.3\",revision=\"abc1234-dirty\","
                      "commit=\"abc1234-dirty\"} 1\n"),
            std::string::npos)
      << text;
  // Finds a sample without labels by its name at the start of a line and a space after it. The
  // number starts name.size() + 2 past the match, for the newline and the space. A missing sample
  // gives -1, which fails the lower bounds below.
  const auto value = [&text](const std::string& name) {
    const std::size_t at = text.find("\n" + name + " ");
    if (at == std::string::npos) return -1.0;
    return std::stod(text.substr(at + name.size() + 2));
  };
  EXPECT_GE(value("process_cpu_seconds_total"), 0.0);
  EXPECT_GT(value("process_resident_memory_bytes"), 1e6);
  // A process normally holds at least its three standard streams. This bound also matters to the
  // next line, where two missing samples would compare equal and pass.
  EXPECT_GE(value("process_open_fds"), 3.0);
  EXPECT_GE(value("process_max_fds"), value("process_open_fds"));
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The window from a day ago to a second ahead catches a start time in the wrong unit or counted
  // from boot instead of the epoch.
  EXPECT_GT(value("process_start_time_seconds"), now - 24 * 3600);
  EXPECT_LE(value("process_start_time_seconds"), now + 1);
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
}

TEST(MetricsEndpointTest, RendersEveryCountInTheTextFormat) {
  metrics::AgentMetrics counts;
  const metrics::ThingRegistry things;
  const metrics::GaugeScope up(counts.gatewayStreams);
  counts.gatewayConnections.Add(2);
  counts.gatewayRestarts.Add();
  // Each pair of kind and result is a counter of its own. The pairs left untouched must still be
  // rendered, with 0, so a series exists before its first event.
  counts.Command(metrics::CommandKind::Action, metrics::Outcome::Success).Add(3);
  counts.Command(metrics::CommandKind::Config, metrics::Outcome::Failure).Add();
  counts.OutboundCall(metrics::OutboundMethod::SendEventTrigger, metrics::Outcome::Failure).Add();
  counts.outboundInFlight.Add(4);
  // Keeps one reader in the warning gauge for as long as this object lives; it must therefore
  // outlast the Route call below.
  metrics::ReaderStateCount reader(counts);
  reader.Set(metrics::ReaderState::Warning);
  counts.tagReads.Add(1500);
  counts.tagsDropped.Add(7);
  counts.scanUpdatesSent.Add(12);
  counts.scanUpdatesCoalesced.Add(5);
  // The three durations fall far apart so that the buckets can be told from one another. Rendered
  // buckets are cumulative: up to 0.0025 s holds the first, up to 0.05 s the first two, up to 5 s
  // still two, and +Inf all three.
  counts.readerRequests.Observe(2ms);
  counts.readerRequests.Observe(30ms);
  counts.readerRequests.Observe(10s);
  counts.logLinesDropped.Add(9);

  const HttpResponse response = Route("/metrics", counts, things);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.contentType, "text/plain; version=0.0.4; charset=utf-8");
  const std::string& text = response.body;
  // Most entries begin with a newline to anchor the name at the start of a line, and all end with
  // one to fix the whole value, so an expected 1 cannot match 12.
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
  // The sum is 0.002 + 0.030 + 10 = 10.032 seconds. No line end is given, so further digits after
  // it are accepted.
  EXPECT_NE(text.find("\nrfid_agent_reader_request_duration_seconds_sum 10.032"), std::string::npos)
      << text;
}

// A browser opening the endpoint finds where to go.
TEST(MetricsEndpointTest, IndexLinksTheOtherPaths) {
  const metrics::AgentMetrics counts;
  const metrics::ThingRegistry things;
  const HttpResponse index = Route("/", counts, things);
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.contentType, "text/html; charset=utf-8");
  for (const std::string link : {"/metrics", "/healthz", "/livez"}) {
    EXPECT_NE(index.body.find("<a href=\"" + link + "\">"), std::string::npos) << link;
  }
}

TEST(MetricsEndpointTest, RendersEachThingUntilItIsRemoved) {
  using metrics::Outcome;
  const metrics::AgentMetrics counts;
  metrics::ThingRegistry things;
  const auto reader = std::make_shared<metrics::ThingMetrics>(42);
  // An address is the gateway's text: whatever it holds must not break the format.
  reader->SetAddress("10.0.0.\"5\"\\\n");
  reader->SetState(metrics::ReaderState::Error);
  reader->SetScanning(true);
  reader->reads.Add(1200);
  reader->readsDropped.Add(3);
  reader->readsFiltered.Add(8);
  // 1700000000250 ms must come out as 1700000000.25 seconds, keeping the fraction and using no
  // exponent.
  reader->SetLastRead(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000250)));
  reader->connects[metrics::IndexOf(Outcome::Success)].Add(2);
  reader->recoveries[metrics::IndexOf(Outcome::Failure)].Add(5);
  // This thing is registered without setting anything, so it shows the defaults: an empty address,
  // offline, not scanning, and 0 as the time of the last read.
  const auto other = std::make_shared<metrics::ThingMetrics>(7);
  // Registered as 42 and then 7, the reverse of the order expected in the text.
  metrics::ThingRegistration shown(things, reader);
  metrics::ThingRegistration shownToo(things, other);

  const std::string text = RenderMetrics(counts, things);
  // The raw string holds the escaped form as rendered: each quote and backslash gains a backslash,
  // and the newline becomes a backslash and an n.
  const std::string address = R"(address="10.0.0.\"5\"\\\n")";
  // State, scanning and last-read samples carry the address, while the counters are labelled by
  // thing id without it. A changed address thus leaves the identity of a counter's series as it
  // was.
  for (const std::string& line : std::vector<std::string>{
           "# TYPE rfid_agent_thing_state gauge\n",
           "\nrfid_agent_thing_state{thing=\"42\"," + address + ",state=\"error\"} 1\n",
           "\nrfid_agent_thing_state{thing=\"42\"," + address + ",state=\"online\"} 0\n",
           "\nrfid_agent_thing_state{thing=\"7\",address=\"\",state=\"offline\"} 1\n",
           "\nrfid_agent_thing_scanning{thing=\"42\"," + address + "} 1\n",
           "\nrfid_agent_thing_scanning{thing=\"7\",address=\"\"} 0\n",
           "\nrfid_agent_thing_last_read_timestamp_seconds{thing=\"42\"," + address +
               "} 1700000000.25\n",
           "\nrfid_agent_thing_last_read_timestamp_seconds{thing=\"7\",address=\"\"} 0\n",
           "# TYPE rfid_agent_thing_tag_reads_total counter\n",
           "\nrfid_agent_thing_tag_reads_total{thing=\"42\"} 1200\n",
           "\nrfid_agent_thing_tags_dropped_total{thing=\"42\"} 3\n",
           "\nrfid_agent_thing_tags_filtered_total{thing=\"42\"} 8\n",
           "\nrfid_agent_thing_connects_total{thing=\"42\",result=\"success\"} 2\n",
           "\nrfid_agent_thing_connects_total{thing=\"42\",result=\"failure\"} 0\n",
           "\nrfid_agent_thing_recoveries_total{thing=\"42\",result=\"failure\"} 5\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
  // Listed by thing id, whatever the order they came in.
  EXPECT_LT(text.find("rfid_agent_thing_tag_reads_total{thing=\"7\"}"),
            text.find("rfid_agent_thing_tag_reads_total{thing=\"42\"}"));

  // Releasing one registration must remove that thing's samples and leave the other's. The shared
  // pointer still keeps the metrics object alive, so it is the registration that decides what is
  // listed.
  shown.Release();
  const std::string after = RenderMetrics(counts, things);
  EXPECT_EQ(after.find("thing=\"42\""), std::string::npos) << after;
  EXPECT_NE(after.find("thing=\"7\""), std::string::npos);
  shownToo.Release();
  // The bare prefix would also match a TYPE line, so with no thing left even the family headers
  // must be gone.
  EXPECT_EQ(RenderMetrics(counts, things).find("rfid_agent_thing_"), std::string::npos)
      << "no thing, no family";
}

// A thing made again before the old one went is listed once, and the old one's going does not
// take the new one's series with it.
TEST(MetricsEndpointTest, AThingIsListedOnce) {
  const metrics::AgentMetrics counts;
  metrics::ThingRegistry things;
  const auto old = std::make_shared<metrics::ThingMetrics>(9);
  const auto renewed = std::make_shared<metrics::ThingMetrics>(9);
  // Different counts show which of the two objects with id 9 was rendered.
  old->reads.Add(1);
  renewed->reads.Add(2);
  metrics::ThingRegistration oldShown(things, old);
  metrics::ThingRegistration renewedShown(things, renewed);
  // The old registration goes after the new one has come. Removing whatever is listed under id 9
  // would drop the renewed thing here.
  oldShown.Release();
  const std::string text = RenderMetrics(counts, things);
  EXPECT_NE(text.find("\nrfid_agent_thing_tag_reads_total{thing=\"9\"} 2\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("rfid_agent_thing_tag_reads_total{thing=\"9\"} 1"), std::string::npos);
}

TEST(MetricsEndpointTest, WeighsReadAcknowledgementsByTheReadsCarried) {
  using namespace std::chrono_literals;
  metrics::AgentMetrics counts;
  const metrics::ThingRegistry things;
  // The second argument is a weight: this one call counts as ten observations of 40 ms. The
  // buckets therefore go from 0 to 10 at 0.05 s and reach 11 at 2.5 s, and the sum is 10 × 0.04 +
  // 1 × 2 = 2.4 seconds.
  counts.readAcknowledgements.Observe(40ms, 10);
  counts.readAcknowledgements.Observe(2s, 1);
  const std::string text = RenderMetrics(counts, things);
  for (const std::string line : {
           "# TYPE rfid_agent_read_acknowledgement_seconds histogram\n",
           "\nrfid_agent_read_acknowledgement_seconds_bucket{le=\"0.025\"} 0\n",
           "\nrfid_agent_read_acknowledgement_seconds_bucket{le=\"0.05\"} 10\n",
           "\nrfid_agent_read_acknowledgement_seconds_bucket{le=\"2.5\"} 11\n",
           "\nrfid_agent_read_acknowledgement_seconds_bucket{le=\"60\"} 11\n",
           "\nrfid_agent_read_acknowledgement_seconds_count 11\n",
           "\nrfid_agent_read_acknowledgement_seconds_sum 2.4\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n---\n" << text;
  }
}

}  // namespace
}  // namespace rfid_agent::exporter
