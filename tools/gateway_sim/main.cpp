// gateway-sim: a gateway of the agent gateway protocol for tests and demos. Serves
// gateway.Gateway on a local port, runs a scenario on the agent's command stream and prints
// everything as JSON lines on standard output (with --summary, one line of counts at exit
// instead of a line per update, trigger and action response). Runs until SIGINT or SIGTERM
// (status 0), an "exit" step (status 0) or a failed scenario step (status 1). The scenario
// format is described in scenario.h; tools/demo/scenario.json drives one reader thing.
#include <pthread.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agentconfig/version.h"
#include "common/context.h"
#include "gateway_sim/connection_scenarios.h"
#include "gateway_sim/gateway_sim.h"
#include "gateway_sim/scenario.h"

namespace sim = rfid_agent::gateway_sim;
namespace common = rfid_agent::common;

namespace {

std::mutex gOutput;

void PrintLine(const std::string& line) {
  const std::lock_guard lock(gOutput);
  std::cout << line << '\n' << std::flush;
}

common::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return common::Error::New("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The TLS files named on the command line; none: plaintext.
common::Result<sim::ServerTls> LoadTls(const std::string& certFile, const std::string& keyFile,
                                       const std::string& clientCaFile) {
  sim::ServerTls tls;
  if (certFile.empty() != keyFile.empty()) {
    return common::Error::New("--tls-cert and --tls-key go together");
  }
  if (certFile.empty()) {
    if (!clientCaFile.empty()) return common::Error::New("--tls-client-ca needs --tls-cert");
    return tls;
  }
  for (auto [file, out] : {std::pair{&certFile, &tls.certificateChain},
                           {&keyFile, &tls.privateKey},
                           {&clientCaFile, &tls.clientRoots}}) {
    if (file->empty()) continue;
    common::Result<std::string> text = ReadFile(*file);
    if (!text.ok()) return text.error();
    *out = std::move(text).value();
  }
  return tls;
}

common::Result<sim::Scenario> LoadScenario(const std::string& file,
                                           const std::vector<std::string>& steps) {
  sim::Scenario scenario;
  if (!file.empty()) {
    const common::Result<std::string> text = ReadFile(file);
    if (!text.ok()) return text.error();
    common::Result<sim::Scenario> parsed = sim::ParseScenario(text.value());
    if (!parsed.ok()) return parsed.error();
    scenario = std::move(parsed).value();
  }
  for (const std::string& text : steps) {
    common::Result<sim::Step> step = sim::ParseStep(text);
    if (!step.ok()) return step.error();
    scenario.steps.push_back(std::move(step).value());
  }
  return scenario;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"gateway-sim: a gateway of the agent gateway protocol for tests and demos"};
  // The agent's version block: the simulators are built and shipped with the agent.
  std::string version = rfid_agent::agentconfig::BuildVersionBlock();
  version.pop_back();  // CLI11 ends the text with a line break of its own
  app.set_version_flag("--version", version,
                       "Print the version block, as rfid-agent does, and exit");
  std::string address = "127.0.0.1";
  int port = 9090;
  std::string id;
  std::string token;
  std::string refuseWith = "FAILED_PRECONDITION";
  std::string scenarioFile;
  std::vector<std::string> steps;
  bool eachConnection = false;
  bool summary = false;
  int replyDelayMs = 0;
  std::string tlsCert;
  std::string tlsKey;
  std::string tlsClientCa;
  app.add_option("--address", address, "Address to listen on (loopback by default)");
  app.add_option("--port", port, "Port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  app.add_option("--id", id, "The agent id to accept (any when empty)");
  app.add_option("--token", token,
                 "The agent token to accept (any when empty; also GATEWAY_SIM_TOKEN)");
  app.add_option("--refuse-with", refuseWith, "Status for a wrong id or token")
      ->check(CLI::IsMember({"FAILED_PRECONDITION", "NOT_FOUND"}));
  app.add_option("--scenario", scenarioFile, "Scenario file (JSON)");
  app.add_option("--step", steps, "A scenario step as JSON; repeatable, runs after the file");
  app.add_flag("--each-connection", eachConnection,
               "Run the scenario on every new command stream, not only the first");
  app.add_flag("--summary", summary,
               "Count updates, triggers and action responses instead of printing each; print "
               "the counts as one summary line at exit");
  app.add_option("--reply-delay", replyDelayMs,
                 "Answer every unary call after this many milliseconds (calls stay in flight)")
      ->check(CLI::Range(0, 600'000));
  app.add_option("--tls-cert", tlsCert, "Serve TLS with this certificate chain (PEM file)");
  app.add_option("--tls-key", tlsKey, "The TLS certificate's private key (PEM file)");
  app.add_option("--tls-client-ca", tlsClientCa,
                 "Require a client certificate that these roots verify (PEM file)");
  CLI11_PARSE(app, argc, argv);
  if (token.empty()) {
    if (const char* fromEnv = std::getenv("GATEWAY_SIM_TOKEN")) token = fromEnv;
  }

  const common::Result<sim::Scenario> scenario = LoadScenario(scenarioFile, steps);
  if (!scenario.ok()) {
    std::cerr << "gateway-sim: " << scenario.error().Message() << '\n';
    return 2;
  }

  common::Result<sim::ServerTls> tls = LoadTls(tlsCert, tlsKey, tlsClientCa);
  if (!tls.ok()) {
    std::cerr << "gateway-sim: " << tls.error().Message() << '\n';
    return 2;
  }

  // The stop signals are taken by this thread alone (blocked before any other thread starts).
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  sim::Options options;
  options.expectedId = id;
  options.expectedToken = token;
  options.refusal = refuseWith == "NOT_FOUND" ? grpc::StatusCode::NOT_FOUND
                                              : grpc::StatusCode::FAILED_PRECONDITION;
  options.output = PrintLine;
  options.summary = summary;
  options.tls = std::move(tls).value();
  options.historyLimit = 0;  // only tests read the history; the program keeps none
  sim::GatewaySim gateway(options);
  if (replyDelayMs > 0) {
    sim::UnaryReply reply;
    reply.delay = std::chrono::milliseconds(replyDelayMs);
    gateway.SetUnaryReply(std::move(reply));
  }
  const common::Result<int> bound = gateway.Start(address + ":" + std::to_string(port));
  if (!bound.ok()) {
    std::cerr << bound.error().Message() << '\n';
    return 1;
  }

  std::atomic<bool> exitRequested = false;
  std::atomic<int> status = 0;
  // A failed step ends the simulator with status 1, an exit step with 0.
  const auto ended = [&](const common::Result<bool>& outcome) {
    if (!outcome.ok()) {
      PrintLine(R"({"event":"scenario_error","message":)" +
                nlohmann::json(outcome.error().Message()).dump() + "}");
      status = 1;
      exitRequested = true;
    } else if (outcome.value()) {
      exitRequested = true;
    }
  };

  const auto [context, stop] = common::WithCancel(common::Context::Background());
  std::optional<sim::ConnectionScenarios> everyConnection;
  std::jthread firstConnection;
  if (eachConnection) {
    everyConnection.emplace(gateway, scenario.value(),
                            [&](int, const common::Result<bool>& outcome) { ended(outcome); });
  } else {
    firstConnection = std::jthread([&, context = context] {
      while (!context->Done()) {
        if (!gateway.WaitForStreams(1, std::chrono::milliseconds(100))) continue;
        ended(sim::RunScenario(gateway, scenario.value(), context));
        return;
      }
    });
  }

  while (!exitRequested) {
    const timespec slice{0, 100'000'000};
    if (sigtimedwait(&stopSignals, nullptr, &slice) > 0) break;
  }
  stop();
  firstConnection = std::jthread();
  if (everyConnection) everyConnection->Stop();
  gateway.Shutdown();
  return status;
}
