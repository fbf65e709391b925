#include <fmt/format.h>
#include <spdlog/common.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/erfid_agent.h"
#include "agentconfig/arguments.h"
#include "agentconfig/configurator.h"
#include "agentconfig/version.h"
#include "common/config.h"
#include "common/context.h"
#include "common/error.h"
#include "common/exit_status.h"
#include "common/fatal.h"
#include "common/journal_stream.h"
#include "common/log.h"
#include "common/open_files_limit.h"
#include "common/progress_monitor.h"
#include "exporter/listen_address.h"
#include "exporter/metrics_endpoint.h"
#include "rpc/gateway_security.h"
#include "rpc/library_logs.h"
#include "rpc/metadata.h"
#include "rpc/runner.h"
#include "rpc/service_notifier.h"
#include "rpc/stop_signals.h"

namespace {

using rfid_agent::agentconfig::configurator;

// The limit was raised before the logger existed; it is told once the logger runs.
void LogOpenFilesLimit(const rfid_agent::common::OpenFilesLimit& limit) {
  namespace log = rfid_agent::common::log;
  if (limit.error) {
    log::Warn("Open files limit not raised",
              {log::Uint("limit", limit.soft), log::Uint("hard-limit", limit.hard),
               log::Err(limit.error)});
    return;
  }
  log::Debug("Open files limit",
             {log::Uint("limit", limit.soft), log::Uint("started-with", limit.before)});
}

// The agent proper, given its validated configuration: the connection runner keeps it connected
// to the gateway until a stop signal, a refusal or too many restarts. The metrics endpoint, when
// configured, serves from the runner's start, once it can log, until the runner has ended.
// Returns the exit status: a service manager can tell a requested stop from an agent that gave
// up (the runner has logged why).
int RunAgent(const rfid_agent::common::Config& config,
             const std::optional<rfid_agent::exporter::ListenAddress>& metricsAddress,
             rfid_agent::rpc::GatewaySecurity security,
             const rfid_agent::common::OpenFilesLimit& openFiles) {
  std::unique_ptr<rfid_agent::exporter::HttpServer> metricsEndpoint;
  rfid_agent::rpc::RunnerOptions options;
  options.security = std::move(security);
  options.started = [&] {
    LogOpenFilesLimit(openFiles);
    if (metricsAddress) {
      rfid_agent::exporter::EndpointInfo info;
      info.build = {rfid_agent::agentconfig::VVersion, rfid_agent::agentconfig::VCommit};
      // Alive is what the watchdog feeds on: no working thread stuck.
      info.alive = [] {
        return !rfid_agent::common::ProgressMonitor::Global().FindStuck(
            rfid_agent::rpc::kStuckAfter);
      };
      metricsEndpoint = rfid_agent::exporter::StartMetricsEndpoint(*metricsAddress, config.Metrics,
                                                                   std::move(info));
    }
  };
  const rfid_agent::common::Error ended = rfid_agent::rpc::NewClient(config, std::move(options))
                                              ->Run(rfid_agent::agent::NewERFIDAgent(config.Id),
                                                    rfid_agent::common::Context::Background());
  return ended ? rfid_agent::common::kExitAgentError : rfid_agent::common::kExitStopped;
}

// The metrics endpoint's address, none when the key is empty. A malformed one is a configuration
// error, found before the agent starts rather than as a missing endpoint later.
std::optional<rfid_agent::exporter::ListenAddress> MetricsAddress(
    const rfid_agent::common::Config& config) {
  if (config.Metrics.empty()) return std::nullopt;
  auto address = rfid_agent::exporter::ParseListenAddress(config.Metrics);
  if (!address.ok()) {
    rfid_agent::common::Fatal(
        fmt::format("agent configuration error: 'metrics' {}", address.error().Message()));
  }
  return *address;
}

// Call metadata that gRPC cannot send would fail every dial, and the agent would give up and be
// restarted for ever; it is a configuration error instead. The message names the key only: the
// token and the controller secret travel as metadata.
void CheckSendable(const rfid_agent::common::Config& config) {
  if (const auto error = rfid_agent::rpc::CheckMetadata(rfid_agent::rpc::AgentMetadata(config))) {
    rfid_agent::common::Fatal(fmt::format("agent configuration error: {}", error.Message()));
  }
}

// The configuration component with this agent's environment prefix and defaults.
configurator NewAgentConfigurator() {
  configurator agent_configurator = rfid_agent::agentconfig::NewConfigurator();
  auto& settings = agent_configurator.Settings();
  settings.SetEnvPrefix("rfid");
  settings.AutomaticEnv();
  settings.SetDefault("type", rfid_agent::agentconfig::SettingValue::FromText("tavu.rfid"));
  settings.SetDefault("gateway", rfid_agent::agentconfig::SettingValue::FromText("127.0.0.1:9090"));
  // A default makes the key known, so that the environment is read for it without a file.
  settings.SetDefault("log-level", rfid_agent::agentconfig::SettingValue::FromText("info"));
  // Known, so that RFID_METRICS is read; empty: no metrics endpoint.
  settings.SetDefault("metrics", rfid_agent::agentconfig::SettingValue::FromText(""));
  // Known, so that RFID_GATEWAY_TLS and the others are read; off: a plaintext gateway link.
  for (const char* key :
       {"gateway-tls", "gateway-ca", "gateway-cert", "gateway-key", "gateway-server-name"}) {
    settings.SetDefault(key, rfid_agent::agentconfig::SettingValue::FromText(""));
  }
  return agent_configurator;
}

// Earlier still than main: the loader runs the executable's pre-initialisers before any shared
// library's initialiser, so no library can have started a thread that escapes the block.
void BlockStopSignalsBeforeInitialisers(int, char**, char**) {
  rfid_agent::rpc::BlockStopSignals();
}

using PreInitialiser = void (*)(int, char**, char**);
[[gnu::section(".preinit_array"), gnu::used]] const PreInitialiser kBlockStopSignalsEarly =
    &BlockStopSignalsBeforeInitialisers;

}  // namespace

int main(int argc, char** argv) {
  // Before anything else, in case the loader ran no pre-initialiser: a stop signal during
  // start-up then waits for the runner's subscription instead of killing the agent half-started.
  rfid_agent::rpc::BlockStopSignals();
  namespace agentconfig = rfid_agent::agentconfig;
  // First, before anything writes or starts a thread: a standard output whose reader has gone
  // then fails the write (the log line is dropped and counted) instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Before anything links a library that logs: gRPC's and protobuf's lines in the agent's form.
  rfid_agent::rpc::RouteLibraryLogs();
  rfid_agent::agent::TuneReaderLink();
  // Early, before the agent opens its descriptors; the log line follows once the logger runs.
  const rfid_agent::common::OpenFilesLimit openFiles = rfid_agent::common::RaiseOpenFilesLimit();

  configurator agent_configurator = NewAgentConfigurator();
  CLI::App flags{"", "rfid-agent"};
  agentconfig::BaseArguments(flags);

  // Under systemd the problem's line carries the error priority, as every other failed start's.
  const std::string_view problemPrefix =
      rfid_agent::common::log::IsJournalStream(STDERR_FILENO, std::getenv("JOURNAL_STREAM"))
          ? rfid_agent::common::log::PriorityPrefix(spdlog::level::err)
          : std::string_view{};
  if (const auto status =
          agentconfig::ParseArguments(flags, argc, argv, std::cerr, problemPrefix)) {
    return *status;
  }
  agentconfig::BindFlags(flags, agent_configurator.Settings());

  const std::string block = agentconfig::BuildVersionBlock();
  std::fwrite(block.data(), 1, block.size(), stdout);
  std::fflush(stdout);

  if (agent_configurator.Settings().GetBool("version")) return rfid_agent::common::kExitStopped;

  if (const std::string file = agent_configurator.Settings().GetString("config-file");
      !file.empty()) {
    if (const auto error = agent_configurator.LoadConfigFile(file)) {
      rfid_agent::common::Fatal(fmt::format("error loading config file: {}", error.Message()));
    }
  }

  const auto config = agent_configurator.AgentConfig();
  if (!config.ok()) {
    rfid_agent::common::Fatal(
        fmt::format("agent configuration error: {}", config.error().Message()));
  }
  CheckSendable(*config);
  auto security = rfid_agent::rpc::LoadGatewaySecurity(*config);
  if (!security.ok()) {
    rfid_agent::common::Fatal(
        fmt::format("agent configuration error: {}", security.error().Message()));
  }
  return RunAgent(*config, MetricsAddress(*config), std::move(security).value(), openFiles);
}
