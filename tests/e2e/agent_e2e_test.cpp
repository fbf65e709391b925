#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <vector>

#include "e2e/child_process.h"
#include "exporter/http_client.h"
#include "reader_sim/reader_sim.h"
#include "rfid/errors.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;

// Start-up of the real programs (gRPC, sanitizers) takes a while; these bound hangs, they do
// not measure speed.
constexpr auto kStartGuard = 5000ms;
constexpr auto kStepGuard = 10000ms;

const std::string kE0Epc = "E20000172211E0E0ABCD0001";

// A loopback address of this test process's own, so the simulated reader can take the reader
// port (9000) without meeting another run.
std::string OwnLoopbackAddress() {
  const auto pid = static_cast<unsigned>(::getpid());
  return "127." + std::to_string(100 + ((pid >> 8) & 0x7f)) + "." + std::to_string(pid & 0xff) +
         ".2";
}

class AgentEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    address_ = OwnLoopbackAddress();
    dir_ =
        std::filesystem::temp_directory_path() / ("rfid-agent-e2e-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    reader_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{READER_SIM, "--address", address_, "--port", "9000", "--tags", "5",
                                 "--epc", kE0Epc, "--rate", "50"},
        std::map<std::string, std::string>{});
    ASSERT_TRUE(reader_->WaitForOutput("listening", kStartGuard)) << reader_->Output();
  }

  void TearDown() override {
    agent_.reset();
    gateway_.reset();
    reader_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Starts gateway-sim with the steps and the agent against it.
  // launcher: a program that runs the agent (taskset), none by default.
  void Start(const std::string& steps, std::map<std::string, std::string> agentEnv = {},
             std::vector<std::string> launcher = {}) {
    const auto scenario = dir_ / "scenario.json";
    std::ofstream(scenario) << R"({"steps": [)" << steps << "]}";
    gateway_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{GATEWAY_SIM, "--port", "0", "--id", "e2e-agent", "--scenario",
                                 scenario.string()},
        std::map<std::string, std::string>{{"GATEWAY_SIM_TOKEN", kToken}});
    ASSERT_TRUE(gateway_->WaitForOutput("\"listening\"", kStartGuard)) << gateway_->Output();
    std::smatch port;
    const std::string output = gateway_->Output();
    ASSERT_TRUE(std::regex_search(output, port, std::regex(R"("port":(\d+))")));
    agentEnv.emplace("RFID_TOKEN", kToken);
    std::vector<std::string> argv = std::move(launcher);
    for (std::string arg : {std::string(RFID_AGENT), std::string("--id"), std::string("e2e-agent"),
                            std::string("--gateway"), "127.0.0.1:" + port[1].str()}) {
      argv.push_back(std::move(arg));
    }
    agent_ = std::make_unique<ChildProcess>(std::move(argv), std::move(agentEnv));
  }

  std::string Registration() const {
    return R"({"state": "INITIALIZE"}, {"thing": 7},
      {"config": {"id": 7, "value": {"address": ")" +
           address_ + R"(", "power": {"tx": 26, "rx": 20}, "region": "europe"}}},
      {"state": "READY"}, {"wait_acks": 5000},
      {"action": {"id": 7, "name": "connect"}},
      {"wait": {"event": "action_response", "count": 1, "timeout": 5000}})";
  }

  const std::string kToken = "e2e-secret-token";
  std::string address_;
  std::filesystem::path dir_;
  std::unique_ptr<ChildProcess> reader_;
  std::unique_ptr<ChildProcess> gateway_;
  std::unique_ptr<ChildProcess> agent_;
};

TEST_F(AgentEndToEndTest, TheDemoStoryFromReaderToGateway) {
  Start(Registration() + R"(,
    {"action": {"id": 7, "name": "single_scan", "input": {"active_time": 400}}},
    {"wait": {"event": "action_response", "count": 1, "timeout": 5000}},
    {"pause": 700},
    {"action": {"id": 7, "name": "write_usr", "input": {"epc": ")" +
        kE0Epc + R"(", "data": "hello e2e!"}}},
    {"wait": {"event": "action_response", "count": 1, "timeout": 5000}},
    {"action": {"id": 7, "name": "continuous_scan", "input": {"active_time": 300, "idle_time": 100}}},
    {"wait": {"event": "action_response", "count": 1, "timeout": 5000}},
    {"pause": 500},
    {"action": {"id": 7, "name": "read_usr", "input": {"epc": ")" +
        kE0Epc + R"("}}},
    {"wait": {"event": "action_response", "count": 1, "timeout": 5000}},
    {"action": {"id": 7, "name": "stop_scan"}},
    {"wait": {"event": "action_response", "count": 1, "timeout": 5000}},
    {"action": {"id": 7, "name": "disconnect"}},
    {"wait": {"event": "action_response", "count": 1, "timeout": 5000}},
    {"exit": true})");
  ASSERT_EQ(gateway_->Wait(kStepGuard * 2), 0) << gateway_->Output();
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(kStepGuard), 0) << agent_->Output();

  const std::string& seen = gateway_->Output();
  EXPECT_EQ(seen.find("scenario_error"), std::string::npos) << seen;
  // Every action succeeded, the tag holding 0xE0 bytes was reported, the memory came back.
  EXPECT_EQ(seen.find("\"FAILURE\""), std::string::npos) << seen;
  EXPECT_NE(seen.find(kE0Epc + "\""), std::string::npos);
  EXPECT_NE(seen.find("Reading for 400ms"), std::string::npos);
  EXPECT_NE(seen.find("\"Interrupted\""), std::string::npos);
  EXPECT_NE(seen.find("hello e2e!"), std::string::npos);
  EXPECT_NE(seen.find("\"offline\""), std::string::npos);
  EXPECT_NE(agent_->Output().find("\tinfo\tExiting"), std::string::npos);
  EXPECT_EQ(agent_->Output().find(kToken), std::string::npos);
  EXPECT_EQ(seen.find(kToken), std::string::npos);
}

TEST_F(AgentEndToEndTest, StopSignalWhileScanningEndsCleanly) {
  Start(Registration() + R"(,
    {"action": {"id": 7, "name": "continuous_scan", "input": {"active_time": 5000, "idle_time": 100}}},
    {"pause": 60000})");
  ASSERT_TRUE(gateway_->WaitForOutput(kE0Epc, kStepGuard)) << gateway_->Output();
  agent_->Signal(SIGTERM);
  EXPECT_EQ(agent_->Wait(kStepGuard), 0) << agent_->Output();
  EXPECT_NE(agent_->Output().find("\tinfo\tExiting"), std::string::npos);
  // The agent stopped the reader's search on its way out and closed the link.
  EXPECT_FALSE(agent_->Running());
}

// Readers that accept the link and then never answer must not hold up the agent's end: one
// exchange waits on a silent reader on the command stream (read_usr), the others in their
// scans, and the agent still ends at once with status 0 and "Exiting" last.
TEST_F(AgentEndToEndTest, StopSignalEndsPromptlyWhileReadersAreSilent) {
  constexpr int kReaders = 10;
  std::vector<std::unique_ptr<reader_sim::ReaderSim>> readers;
  std::string steps = R"({"state": "INITIALIZE"})";
  const std::string prefix = address_.substr(0, address_.rfind('.') + 1);
  for (int thing = 1; thing <= kReaders; ++thing) {
    reader_sim::Options options;
    options.address = prefix + std::to_string(10 + thing);
    options.tag_count = 3;
    readers.push_back(std::make_unique<reader_sim::ReaderSim>(options));
    ASSERT_FALSE(readers.back()->Start());
    steps += R"(, {"thing": )" + std::to_string(thing) + R"(}, {"config": {"id": )" +
             std::to_string(thing) + R"(, "value": {"address": ")" + options.address +
             R"(", "power": {"tx": 26, "rx": 20}, "region": "europe"}}})";
  }
  steps += R"(, {"state": "READY"}, {"wait_acks": 5000})";
  for (int thing = 1; thing <= kReaders; ++thing) {
    steps += R"(, {"action": {"id": )" + std::to_string(thing) + R"(, "name": "connect"}})";
  }
  steps += R"(, {"wait": {"event": "action_response", "count": 10, "timeout": 5000}},
    {"pause": 2000})";
  for (int thing = 2; thing <= kReaders; ++thing) {
    steps += R"(, {"action": {"id": )" + std::to_string(thing) +
             R"(, "name": "continuous_scan", "input": {"active_time": 5000, "idle_time": 100}}})";
  }
  steps += R"(, {"action": {"id": 1, "name": "read_usr", "input": {"epc": ")" + kE0Epc +
           R"("}}}, {"pause": 60000})";
  Start(steps);

  // Once every reader is connected, all of them fall silent.
  // Connecting takes four answers: stop, search mode, power, region.
  for (const auto& reader : readers) {
    ASSERT_TRUE(reader->WaitForRequests(rfid::protocol::Command::SetRegion, 1, kStepGuard));
    ASSERT_TRUE(reader->WaitForAnswers(4, kStepGuard));
  }
  for (const auto& reader : readers)
    reader->SetFault(reader_sim::Fault::Silent);
  ASSERT_TRUE(readers.front()->WaitForRequests(rfid::protocol::Command::GetTag, 1, kStepGuard))
      << gateway_->Output();

  const auto signalled = std::chrono::steady_clock::now();
  agent_->Signal(SIGTERM);
  // Waiting out the readers would take a 3 s deadline per exchange; the end does not wait.
  ASSERT_EQ(agent_->Wait(kStartGuard), 0) << agent_->Output();
  const auto took = std::chrono::steady_clock::now() - signalled;
  std::cout << "agent ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after SIGTERM with " << kReaders << " silent readers\n";
  const std::string& log = agent_->Output();
  const auto lastLine = log.find_last_of('\n', log.size() - 2);
  EXPECT_NE(log.find("\tinfo\tExiting", lastLine == std::string::npos ? 0 : lastLine),
            std::string::npos)
      << log;
}

// One CPU this process may run on, for pinning the agent to a single core.
std::string OneOfOurCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return "0";
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cpus)) return std::to_string(cpu);
  }
  return "0";
}

// A reader that answers a stop with an endless stream of bytes that make no frame must not take
// the reader loop: beside it, busy readers still have their stops acknowledged within a second
// and the agent still ends at once on a stop signal, all on one core. The flooding reader's
// link fails with a line that says why.
TEST_F(AgentEndToEndTest, AFloodingReaderHoldsUpNeitherTheOtherReadersNorTheEnd) {
  constexpr int kReaders = 6;  // thing 1 floods
  std::vector<std::unique_ptr<reader_sim::ReaderSim>> readers;
  std::string steps = R"({"state": "INITIALIZE"})";
  const std::string prefix = address_.substr(0, address_.rfind('.') + 1);
  for (int thing = 1; thing <= kReaders; ++thing) {
    reader_sim::Options options;
    options.address = prefix + std::to_string(10 + thing);
    options.tag_count = 5;
    options.rate = 500;
    if (thing == 1) options.fault = reader_sim::Fault::Flood;
    readers.push_back(std::make_unique<reader_sim::ReaderSim>(options));
    ASSERT_FALSE(readers.back()->Start());
    steps += R"(, {"thing": )" + std::to_string(thing) + R"(}, {"config": {"id": )" +
             std::to_string(thing) + R"(, "value": {"address": ")" + options.address +
             R"(", "power": {"tx": 26, "rx": 20}, "region": "europe", "report_interval": 100}}})";
  }
  steps += R"(, {"state": "READY"}, {"wait_acks": 5000})";
  const auto eachThing = [&](const std::string& action, int from) {
    for (int thing = from; thing <= kReaders; ++thing) {
      steps += R"(, {"action": {"id": )" + std::to_string(thing) + R"(, "name": ")" + action +
               R"(", "input": {"active_time": 10000, "idle_time": 100}}})";
    }
  };
  eachThing("connect", 1);
  steps += R"(, {"wait": {"event": "action_response", "count": 6, "timeout": 5000}})";
  eachThing("continuous_scan", 1);
  steps += R"(, {"wait": {"event": "action_response", "count": 6, "timeout": 5000}},
    {"pause": 300}, {"action": {"id": 1, "name": "stop_scan"}}, {"pause": 100})";
  eachThing("stop_scan", 2);
  // The flooding reader's stop and the five others, all within a second.
  steps += R"(, {"wait": {"event": "action_response", "count": 6, "timeout": 1000}},
    {"pause": 60000})";
  Start(steps, {}, {"/usr/bin/taskset", "-c", OneOfOurCpus()});

  // Connects, scans and stops: every action answered, the stops within the scenario's second.
  const auto responses = [this] {
    const std::string& seen = gateway_->Output();
    std::size_t count = 0;
    for (auto at = seen.find("\"event\":\"action_response\""); at != std::string::npos;
         at = seen.find("\"event\":\"action_response\"", at + 1)) {
      ++count;
    }
    return count;
  };
  const auto guard = std::chrono::steady_clock::now() + kStepGuard;
  while (responses() < 3 * kReaders && std::chrono::steady_clock::now() < guard &&
         gateway_->Output().find("scenario_error") == std::string::npos) {
    ASSERT_TRUE(gateway_->ReadAvailable(100ms)) << gateway_->Output();
  }
  ASSERT_EQ(gateway_->Output().find("scenario_error"), std::string::npos) << gateway_->Output();
  ASSERT_EQ(responses(), 3u * kReaders) << gateway_->Output();
  ASSERT_TRUE(agent_->WaitForOutput(rfid::ErrUnframedFlood.Message(), kStepGuard))
      << agent_->Output() << gateway_->Output();

  const auto signalled = std::chrono::steady_clock::now();
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(kStartGuard), 0) << agent_->Output();
  const auto took = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(took, 1s);
  std::cout << "agent on one core ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
            << " ms after SIGTERM beside a flooding reader\n";
}

// How many of the gateway's printed triggers are the event for the EPC.
std::size_t Triggers(const std::string& seen, const std::string& event, const std::string& epc) {
  const std::regex line("\"name\":\"" + event + "\"\\},\"value\":\\{[^\\n]*\"epc\":\"" + epc +
                        "\"");
  return static_cast<std::size_t>(
      std::distance(std::sregex_iterator(seen.begin(), seen.end(), line), std::sregex_iterator()));
}

// Presence from the reader to the gateway: each tag arrives once; a reader that vanishes in the
// middle of a scan and a stopped scan make nothing depart; the tag that leaves the field departs
// once, after depart_after of reading time; the one that stays never does.
TEST_F(AgentEndToEndTest, PresenceSurvivesAStopAndAReaderOutage) {
  const std::string kEpcA = "E2000017220B0123456789AB";
  const std::string kEpcB = "E2000017220B0123456789CD";
  const auto field = [&](const std::string& name, const std::string& extra) {
    const auto path = dir_ / name;
    std::ofstream(path) << "# both tags in the field from the start\n0 +" << kEpcA << " -50\n0 +"
                        << kEpcB << " -61.5\n"
                        << extra;
    return path.string();
  };
  const auto startReader = [&](const std::string& script) {
    reader_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{READER_SIM, "--address", address_, "--port", "9000", "--rate",
                                 "100", "--field", script},
        std::map<std::string, std::string>{});
    ASSERT_TRUE(reader_->WaitForOutput("listening", kStartGuard)) << reader_->Output();
  };
  reader_.reset();
  startReader(field("field-1.txt", ""));
  Start(R"({"state": "INITIALIZE"}, {"thing": 7},
      {"config": {"id": 7, "value": {"address": ")" +
        address_ + R"(", "power": {"tx": 26, "rx": 20}, "region": "europe",
        "presence": {"depart_after": 300}}}},
      {"state": "READY"}, {"wait_acks": 5000},
      {"action": {"id": 7, "name": "connect"}},
      {"wait": {"event": "action_response", "count": 1, "timeout": 5000}},
      {"action": {"id": 7, "name": "continuous_scan", "input": {"active_time": 700, "idle_time": 100}}},
      {"wait": {"event": "action_response", "count": 1, "timeout": 5000}},
      {"pause": 4000},
      {"action": {"id": 7, "name": "connect"}},
      {"wait": {"event": "action_response", "count": 1, "timeout": 5000}},
      {"action": {"id": 7, "name": "continuous_scan", "input": {"active_time": 700, "idle_time": 100}}},
      {"wait": {"event": "action_response", "count": 1, "timeout": 5000}},
      {"pause": 2500},
      {"action": {"id": 7, "name": "stop_scan"}},
      {"wait": {"event": "action_response", "count": 1, "timeout": 5000}},
      {"pause": 800},
      {"exit": true})");
  // Both tags arrive; then the reader vanishes in the middle of a window.
  ASSERT_TRUE(gateway_->WaitForOutput("\"epc\":\"" + kEpcB + "\"", kStepGuard))
      << gateway_->Output();
  ASSERT_TRUE(gateway_->WaitForOutput("Reading for 700ms", kStepGuard));
  reader_->Signal(SIGKILL);
  ASSERT_TRUE(gateway_->WaitForOutput("\"status\":\"error\"", kStepGuard))
      << gateway_->Output() << agent_->Output();
  // It comes back with B leaving the field 600 ms after its start.
  reader_.reset();
  startReader(field("field-2.txt", "600 -" + kEpcB + "\n"));
  ASSERT_EQ(gateway_->Wait(kStepGuard * 2), 0) << gateway_->Output();
  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(kStepGuard), 0) << agent_->Output();

  const std::string& seen = gateway_->Output();
  EXPECT_EQ(Triggers(seen, "tag_arrived", kEpcA), 1u) << seen;
  EXPECT_EQ(Triggers(seen, "tag_arrived", kEpcB), 1u) << seen;
  EXPECT_EQ(Triggers(seen, "tag_departed", kEpcB), 1u) << seen;
  EXPECT_EQ(Triggers(seen, "tag_departed", kEpcA), 0u) << seen;
}

// The endpoint RFID_METRICS asks for, scraped while the agent reads tags, and its health
// following the gateway's command stream until the gateway is gone.
TEST_F(AgentEndToEndTest, MetricsEndpointFollowsTheRun) {
  Start(Registration() + R"(,
    {"action": {"id": 7, "name": "continuous_scan", "input": {"active_time": 300, "idle_time": 100}}},
    {"wait": {"event": "action_response", "count": 1, "timeout": 5000}},
    {"wait": {"event": "update", "count": 10, "timeout": 5000}},
    {"pause": 2000},
    {"exit": true})",
        {{"RFID_METRICS", "127.0.0.1:0"}});
  ASSERT_TRUE(agent_->WaitForOutput("Metrics endpoint listening", kStartGuard)) << agent_->Output();
  std::smatch bound;
  const std::string started = agent_->Output();
  ASSERT_TRUE(std::regex_search(
      started, bound,
      std::regex(R"re(Metrics endpoint listening\t\{"address": "(127\.0\.0\.1:\d+)"\})re")))
      << started;
  const std::string address = bound[1].str();

  ASSERT_TRUE(gateway_->WaitForOutput(kE0Epc, kStepGuard)) << gateway_->Output();
  const HttpReply health = HttpGet(address, "/healthz");
  EXPECT_EQ(health.status, 200) << health.raw;
  EXPECT_EQ(health.body, "ok\n");
  const HttpReply scrape = HttpGet(address, "/metrics");
  ASSERT_EQ(scrape.status, 200) << scrape.raw;
  const std::string& text = scrape.body;
  for (const std::string line : {
           "\nrfid_agent_gateway_connected 1\n",
           "\nrfid_agent_gateway_connections_total 1\n",
           "\nrfid_agent_commands_total{kind=\"action\",result=\"success\"} 2\n",
           "\nrfid_agent_commands_total{kind=\"thing\",result=\"success\"} 1\n",
           "\nrfid_agent_readers{state=\"online\"} 1\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  const std::regex tagReads(R"(\nrfid_agent_tag_reads_total ([1-9]\d*)\n)");
  EXPECT_TRUE(std::regex_search(text, tagReads)) << text;
  const std::regex sent(R"(\nrfid_agent_scan_updates_sent_total ([1-9]\d*)\n)");
  EXPECT_TRUE(std::regex_search(text, sent)) << text;
  EXPECT_EQ(text.find(kToken), std::string::npos);

  // The gateway ends its scenario and goes: the stream is down, the agent keeps dialling.
  ASSERT_EQ(gateway_->Wait(kStepGuard), 0) << gateway_->Output();
  ASSERT_TRUE(agent_->WaitForOutput("Gateway communication error", kStepGuard)) << agent_->Output();
  EXPECT_EQ(HttpGet(address, "/healthz").status, 503);
  EXPECT_NE(HttpGet(address, "/metrics").body.find("\nrfid_agent_gateway_connected 0\n"),
            std::string::npos);

  agent_->Signal(SIGTERM);
  ASSERT_EQ(agent_->Wait(kStepGuard), 0) << agent_->Output();
  EXPECT_NE(agent_->Output().find("\tinfo\tExiting"), std::string::npos);
  EXPECT_EQ(agent_->Output().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace rfid_agent::testing
