// The real agent's exit status and last log lines for each way a run can end, against the real
// gateway-sim.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/child_process.h"
#include "exporter/http_client.h"

namespace rfid_agent::testing {
namespace {

using namespace std::chrono_literals;

// Bounds hangs of the real programs' start-up and shutdown; not a timing check.
constexpr auto kGuard = 10000ms;

const std::string kToken = "e2e-exit-token";

// gateway-sim on a free loopback port with the given extra arguments; the agent id and token
// it accepts are "e2e-agent" and kToken.
std::unique_ptr<ChildProcess> StartGateway(const std::vector<std::string>& extra,
                                           std::string& address) {
  std::vector<std::string> argv = {GATEWAY_SIM, "--port", "0", "--id", "e2e-agent"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto gateway = std::make_unique<ChildProcess>(
      argv, std::map<std::string, std::string>{{"GATEWAY_SIM_TOKEN", kToken}});
  EXPECT_TRUE(gateway->WaitForOutput("\"listening\"", kGuard)) << gateway->Output();
  std::smatch port;
  const std::string output = gateway->Output();
  EXPECT_TRUE(std::regex_search(output, port, std::regex(R"("port":(\d+))")));
  address = "127.0.0.1:" + port[1].str();
  return gateway;
}

std::unique_ptr<ChildProcess> StartAgent(const std::string& gateway, const std::string& token) {
  return std::make_unique<ChildProcess>(
      std::vector<std::string>{RFID_AGENT, "--id", "e2e-agent", "--gateway", gateway},
      std::map<std::string, std::string>{{"RFID_TOKEN", token}});
}

// A loopback port nobody listens on right now, for an endpoint the agent is to open.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

// The value of an unlabelled series in a Prometheus text, or -1 when it is missing.
long SeriesValue(const std::string& text, const std::string& name) {
  std::smatch value;
  if (!std::regex_search(text, value, std::regex("\\n" + name + " (\\d+)\\n"))) return -1;
  return std::stol(value[1].str());
}

// The lines of the output that are not the version block.
std::vector<std::string> LinesAfterVersionBlock(const std::string& output) {
  std::vector<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Version : ", 0) == 0 || line.rfind("Commit  : ", 0) == 0 ||
        line.rfind("Built   : ", 0) == 0) {
      continue;
    }
    lines.push_back(line);
  }
  return lines;
}

// The message of the last log line (after the time stamp and the level).
std::string LastLine(const std::string& output) {
  const std::size_t end = output.find_last_not_of('\n');
  if (end == std::string::npos) return {};
  const std::size_t start = output.rfind('\n', end);
  return output.substr(start == std::string::npos ? 0 : start + 1, end - start);
}

TEST(ExitStatusTest, GatewayRefusalEndsWithStatusThree) {
  struct Case {
    const char* name;
    std::vector<std::string> gatewayArgs;
    std::string token;
  };
  const Case cases[] = {
      {"wrong token, FAILED_PRECONDITION", {}, "not-the-token"},
      {"wrong token, NOT_FOUND", {"--refuse-with", "NOT_FOUND"}, "not-the-token"},
      {"stream ended with NOT_FOUND", {"--step", R"({"end": "NOT_FOUND"})"}, kToken},
      {"stream ended with FAILED_PRECONDITION",
       {"--step", R"({"end": {"code": "FAILED_PRECONDITION", "message": "retired"}})"},
       kToken},
  };
  for (const Case& c : cases) {
    std::string address;
    const auto gateway = StartGateway(c.gatewayArgs, address);
    const auto agent = StartAgent(address, c.token);
    EXPECT_EQ(agent->Wait(kGuard), 3) << c.name << "\n" << agent->Output();
    const std::string& output = agent->Output();
    EXPECT_NE(output.find("\terror\tAgent error\t{\"error\": \"rpc error: code = "),
              std::string::npos)
        << c.name << "\n"
        << output;
    EXPECT_TRUE(LastLine(output).ends_with("\tinfo\tExiting")) << c.name << "\n" << output;
    EXPECT_EQ(output.find("Restart"), std::string::npos) << c.name;
    EXPECT_EQ(output.find(kToken), std::string::npos) << c.name;
  }
}

TEST(ExitStatusTest, StopSignalWhileConnectedEndsWithStatusZero) {
  std::string address;
  const auto gateway = StartGateway({}, address);
  const auto agent = StartAgent(address, kToken);
  // The agent's greeting on the command stream.
  ASSERT_TRUE(gateway->WaitForOutput("\"ack\"", kGuard)) << gateway->Output();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(kGuard), 0) << agent->Output();
  EXPECT_EQ(agent->Output().find("Agent error"), std::string::npos) << agent->Output();
  EXPECT_TRUE(LastLine(agent->Output()).ends_with("\tinfo\tExiting")) << agent->Output();
}

TEST(ExitStatusTest, StopSignalWhileTheGatewayIsUnreachableEndsWithStatusZero) {
  // Nothing listens on port 1: every dial is refused at once and the agent keeps trying.
  const auto agent = StartAgent("127.0.0.1:1", kToken);
  ASSERT_TRUE(agent->WaitForOutput("Gateway connection failed", kGuard)) << agent->Output();
  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(kGuard), 0) << agent->Output();
  EXPECT_TRUE(LastLine(agent->Output()).ends_with("\tinfo\tExiting")) << agent->Output();
}

TEST(ExitStatusTest, StopSignalDuringStartUpEndsWithStatusZero) {
  // A large configuration file holds the agent between its version block, early in main, and
  // the runner's subscription to the stop signals (over 100 ms here). The delays spread the
  // signal over that span; nothing waits on them.
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("e2e-early-signal-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::string configFile = (directory / "agent.json").string();
  {
    std::ofstream out(configFile);
    out << R"({"padding": [)";
    for (int i = 0; i < 1'000'000; ++i)
      out << "0,";
    out << "0]}";
  }
  for (int attempt = 0; attempt < 10; ++attempt) {
    const auto delay = std::chrono::microseconds(attempt * 1500);
    ChildProcess agent(
        {RFID_AGENT, "--id", "e2e-agent", "--gateway", "127.0.0.1:1", "--config-file", configFile},
        {{"RFID_TOKEN", kToken}});
    ASSERT_TRUE(agent.WaitForOutput("Version : ", kGuard)) << agent.Output();
    std::this_thread::sleep_for(delay);
    agent.Signal(SIGTERM);
    EXPECT_EQ(agent.Wait(kGuard), 0) << delay.count() << " us\n" << agent.Output();
    EXPECT_TRUE(LastLine(agent.Output()).ends_with("\tinfo\tExiting")) << delay.count() << " us\n"
                                                                       << agent.Output();
  }
  std::filesystem::remove_all(directory);
}

TEST(ExitStatusTest, AStandardOutputWithoutReaderLosesLinesNotTheAgent) {
  std::string address;
  const auto gateway = StartGateway({}, address);
  const int port = FreePort();
  ASSERT_NE(port, 0);
  const std::string metrics = "127.0.0.1:" + std::to_string(port);
  const auto agent = std::make_unique<ChildProcess>(
      std::vector<std::string>{RFID_AGENT, "--id", "e2e-agent", "--gateway", address, "--debug"},
      std::map<std::string, std::string>{{"RFID_TOKEN", kToken}, {"RFID_METRICS", metrics}},
      ChildProcess::Stdout::ClosedPipe);
  // Every line so far went nowhere, yet the agent reached the gateway and keeps serving.
  ASSERT_TRUE(gateway->WaitForOutput("\"ack\"", kGuard)) << gateway->Output() << agent->Output();
  long dropped = -1;
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (dropped <= 0 && std::chrono::steady_clock::now() < deadline) {
    dropped = SeriesValue(HttpGet(metrics, "/metrics").body, "rfid_agent_log_lines_dropped_total");
  }
  EXPECT_GT(dropped, 0);

  agent->Signal(SIGTERM);
  EXPECT_EQ(agent->Wait(kGuard), 0) << agent->Output();
  // Standard error saw nothing of it: no complaint from the logging library either.
  EXPECT_EQ(agent->Output(), "");
}

TEST(ExitStatusTest, MetadataThatCannotBeSentIsAConfigurationError) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("e2e-metadata-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  const std::string configFile = (directory / "agent.json").string();
  { std::ofstream(configFile) << R"({"controller-secret": "cs-\u0007SECRET-CS"})"; }
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string key;
    std::string hidden;  // a part of the bad value that must show nowhere
  };
  // The agent's arguments with this id; the gateway is never reached.
  const auto args = [](const std::string& id, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> argv = {RFID_AGENT, "--id", id, "--gateway", "127.0.0.1:1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return argv;
  };
  const Case cases[] = {
      {"token with a newline",
       args("e2e-agent"),
       {{"RFID_TOKEN", "tok-\nSECRET-NL"}},
       "token",
       "SECRET-NL"},
      {"token with a non-ASCII byte",
       args("e2e-agent"),
       {{"RFID_TOKEN", "tok-\xc3\xa9SECRET-UTF8"}},
       "token",
       "SECRET-UTF8"},
      {"token with a control character",
       args("e2e-agent"),
       {{"RFID_TOKEN", "tok-\x01SECRET-CTL"}},
       "token",
       "SECRET-CTL"},
      {"token with DEL",
       args("e2e-agent"),
       {{"RFID_TOKEN", "tok-\x7fSECRET-DEL"}},
       "token",
       "SECRET-DEL"},
      {"id with a tab", args("agent\tID-PART"), {{"RFID_TOKEN", kToken}}, "id", "ID-PART"},
      {"controller secret with a bell",
       args("e2e-agent", {"--config-file", configFile}),
       {{"RFID_TOKEN", kToken}},
       "controller-secret",
       "SECRET-CS"},
  };
  for (const Case& c : cases) {
    ChildProcess agent(c.args, c.env);
    EXPECT_EQ(agent.Wait(kGuard), 1) << c.name << "\n" << agent.Output();
    const std::string& output = agent.Output();
    EXPECT_EQ(output.find(c.hidden), std::string::npos) << c.name;
    const std::vector<std::string> lines = LinesAfterVersionBlock(output);
    ASSERT_EQ(lines.size(), 1u) << c.name << "\n" << output;
    // One line, naming the key in quotes.
    const std::regex fatal(
        R"re(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} agent configuration error: [^"]*"([^"]*)"[^"]*$)re");
    std::smatch key;
    ASSERT_TRUE(std::regex_match(lines[0], key, fatal)) << c.name << "\n" << output;
    EXPECT_EQ(key[1].str(), c.key) << c.name << "\n" << output;
  }
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace rfid_agent::testing
