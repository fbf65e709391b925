// The metrics endpoint over the real runner and agent, between the in-process gateway and a
// simulated reader, scraped over HTTP.
#include <gtest/gtest.h>

#include "agent/agent_fixture.h"
#include "exporter/http_client.h"
#include "exporter/metrics_endpoint.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;

class AgentMetricsTest : public AgentFixture {
 protected:
  void SetUp() override {
    AgentFixture::SetUp();
    const auto address = exporter::ParseListenAddress("127.0.0.1:0");
    ASSERT_TRUE(address.ok());
    endpoint_ = exporter::StartMetricsEndpoint(*address, "127.0.0.1:0");
    ASSERT_TRUE(endpoint_);
  }

  void TearDown() override {
    AgentFixture::TearDown();
    endpoint_.reset();
  }

  std::string Scrape() const {
    const HttpReply reply = HttpGet(endpoint_->Address(), "/metrics");
    EXPECT_EQ(reply.status, 200) << reply.raw;
    return reply.body;
  }

  int Health() const { return HttpGet(endpoint_->Address(), "/healthz").status; }

  // The value of one series (name and labels as exported) in a scrape; -1 when it is missing.
  static double Sample(const std::string& text, const std::string& series) {
    const std::string start = "\n" + series + " ";
    const std::size_t at = text.find(start);
    if (at == std::string::npos) return -1;
    return std::stod(text.substr(at + start.size()));
  }

  // How much each series grew between two scrapes.
  static double Grew(const std::string& before, const std::string& after,
                     const std::string& series) {
    return Sample(after, series) - Sample(before, series);
  }

  // Waits, on the gateway's events, until the condition holds.
  template <typename Condition>
  bool Eventually(const Condition& done) {
    const auto deadline = std::chrono::steady_clock::now() + 900ms;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::size_t seen = gateway_->Counts().all;
      if (done()) return true;
      gateway_->WaitForEvents(seen + 1, 20ms);
    }
    return done();
  }

  std::unique_ptr<exporter::HttpServer> endpoint_;
};

TEST_F(AgentMetricsTest, CountsFollowCommandsCallsReadersAndTags) {
  ASSERT_TRUE(Eventually([&] { return Health() == 200; }));
  const std::string start = Scrape();
  EXPECT_EQ(Sample(start, "rfid_agent_gateway_connected"), 1);

  Register(true);
  EXPECT_EQ(Command(R"({"action": {"id": 99, "name": "connect"}})").status(), api::FAILURE);
  ASSERT_EQ(Command(R"({"action": {"id": 7, "name": "continuous_scan",
                       "input": {"active_time": 300, "idle_time": 100}}})")
                .status(),
            api::SUCCESS);
  ASSERT_TRUE(WaitPublished("scan=[" + kTagEpc + "]"));
  ASSERT_TRUE(WaitPublished("response=continuous_scan:SUCCESS:{struct}"));

  const std::string scanning = Scrape();
  for (const auto& [series, grew] : std::vector<std::pair<std::string, double>>{
           {R"(rfid_agent_commands_total{kind="thing",result="success"})", 1},
           {R"(rfid_agent_commands_total{kind="config",result="success"})", 1},
           {R"(rfid_agent_commands_total{kind="communication_status",result="success"})", 1},
           {R"(rfid_agent_commands_total{kind="action",result="success"})", 2},
           {R"(rfid_agent_commands_total{kind="action",result="failure"})", 1},
           {R"(rfid_agent_readers{state="online"})", 1},
       }) {
    EXPECT_EQ(Grew(start, scanning, series), grew) << series;
  }
  for (const std::string series : {
           R"(rfid_agent_outbound_calls_total{method="SendEventTrigger",result="success"})",
           R"(rfid_agent_outbound_calls_total{method="SendActionResponse",result="success"})",
           R"(rfid_agent_outbound_calls_total{method="SendValueUpdate",result="success"})",
           "rfid_agent_tag_reads_total",
           "rfid_agent_scan_updates_sent_total",
           "rfid_agent_reader_request_duration_seconds_count",
       }) {
    EXPECT_GT(Grew(start, scanning, series), 0) << series;
  }
  // The reader's own series, beside the agent's.
  for (const auto& [series, value] : std::vector<std::pair<std::string, double>>{
           {R"(rfid_agent_thing_state{thing="7",address="127.0.0.1",state="online"})", 1},
           {R"(rfid_agent_thing_state{thing="7",address="127.0.0.1",state="offline"})", 0},
           {R"(rfid_agent_thing_scanning{thing="7",address="127.0.0.1"})", 1},
           {R"(rfid_agent_thing_connects_total{thing="7",result="success"})", 1},
           {R"(rfid_agent_thing_tags_dropped_total{thing="7"})", 0},
       }) {
    EXPECT_EQ(Sample(scanning, series), value) << series;
  }
  EXPECT_GT(Sample(scanning, R"(rfid_agent_thing_tag_reads_total{thing="7"})"), 0);
  EXPECT_GT(
      Sample(scanning,
             R"(rfid_agent_thing_last_read_timestamp_seconds{thing="7",address="127.0.0.1"})"),
      1e9);
  // The scan list holding the tag has been acknowledged, or soon is: its wait is measured.
  EXPECT_TRUE(Eventually(
      [&] { return Sample(Scrape(), "rfid_agent_read_acknowledgement_seconds_count") > 0; }));

  // The reads go on with the scan.
  ASSERT_TRUE(
      Eventually([&] { return Grew(scanning, Scrape(), "rfid_agent_tag_reads_total") > 0; }));

  ASSERT_EQ(Command(R"({"action": {"id": 7, "name": "disconnect"}})").status(), api::SUCCESS);
  ASSERT_TRUE(WaitPublished("state=offline:", 2));
  const std::string offline = Scrape();
  EXPECT_EQ(
      Sample(offline, R"(rfid_agent_thing_state{thing="7",address="127.0.0.1",state="offline"})"),
      1);
  EXPECT_EQ(Sample(offline, R"(rfid_agent_thing_scanning{thing="7",address="127.0.0.1"})"), 0);
  EXPECT_EQ(Grew(start, offline, R"(rfid_agent_readers{state="online"})"), 0);
  EXPECT_EQ(Grew(start, offline, R"(rfid_agent_readers{state="offline"})"), 1);
  EXPECT_EQ(Sample(offline, "rfid_agent_tags_dropped_total"),
            Sample(start, "rfid_agent_tags_dropped_total"));

  // The thing's deletion takes the reader out of the counts.
  ASSERT_EQ(Command(R"({"delete": {"id": 7}})").status(), api::SUCCESS);
  const std::string deleted = Scrape();
  EXPECT_EQ(Grew(start, deleted, R"(rfid_agent_readers{state="offline"})"), 0);
  EXPECT_EQ(deleted.find(R"(thing="7")"), std::string::npos) << deleted;
}

TEST_F(AgentMetricsTest, HealthFollowsTheCommandStream) {
  ASSERT_TRUE(Eventually([&] { return Health() == 200; }));
  const std::string before = Scrape();
  Register(false);
  EXPECT_NE(Scrape().find(R"(rfid_agent_thing_state{thing="7")"), std::string::npos);

  gateway_->EndStream(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway going away"));
  // Down until the runner's back-off has passed and it is connected again.
  ASSERT_TRUE(Eventually([&] { return Health() == 503; }));
  EXPECT_EQ(Sample(Scrape(), "rfid_agent_gateway_connected"), 0);
  // The agent is closed with the connection, and its reader with it.
  EXPECT_TRUE(Eventually(
      [&] { return Grew(before, Scrape(), R"(rfid_agent_readers{state="offline"})") == 0; }));
  // Each connection starts with an empty cache: the closed reader's series are gone.
  EXPECT_EQ(Scrape().find(R"(thing="7")"), std::string::npos);

  ASSERT_TRUE(gateway_->WaitForStreams(2, 5000ms));
  ASSERT_TRUE(Eventually([&] { return Health() == 200; }));
  const std::string again = Scrape();
  EXPECT_EQ(Grew(before, again, "rfid_agent_gateway_connections_total"), 1);
  EXPECT_EQ(Grew(before, again, "rfid_agent_gateway_restarts_total"), 1);

  // The runner's end takes the stream down; nothing is left in flight.
  stop_();
  runnerThread_ = std::jthread();
  const std::string stopped = Scrape();
  EXPECT_EQ(Health(), 503);
  EXPECT_EQ(Sample(stopped, "rfid_agent_outbound_calls_in_flight"), 0);
}

TEST_F(AgentMetricsTest, MalformedAndUnknownRequestsAreRefused) {
  EXPECT_EQ(HttpGet(endpoint_->Address(), "/nowhere").status, 404);
  EXPECT_EQ(SendRaw(endpoint_->Address(), "BREW /metrics HTTP/1.1\r\n\r\n").status, 405);
  EXPECT_EQ(SendRaw(endpoint_->Address(), "\x16\x03\x01\n").status, 400);
  // On a loaded machine the command stream may still be opening.
  EXPECT_TRUE(Eventually([&] { return Health() == 200; }));
}

}  // namespace
}  // namespace rfid_agent::testing
