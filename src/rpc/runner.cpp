#include "rpc/runner.h"

#include <fmt/format.h>

#include <exception>
#include <optional>
#include <thread>

#include "common/catalogue.h"
#include "common/log.h"
#include "common/retry.h"
#include "metrics/metrics.h"
#include "rpc/dial.h"
#include "rpc/gateway_service.h"
#include "rpc/grpc_client.h"
#include "rpc/metadata.h"
#include "rpc/status_error.h"
#include "rpc/stop_signals.h"

namespace rfid_agent::rpc {

namespace {

namespace log = common::log;
using common::Error;

class client final : public Runnable {
 public:
  client(common::Config config, RunnerOptions options)
      : agentConfig_(std::move(config)), options_(std::move(options)) {}

  void Run(std::shared_ptr<BaseAgent> agent, common::ContextPtr context) override;

 private:
  Error connect(const common::ContextPtr& mainCtx, const std::shared_ptr<BaseAgent>& agent,
                const std::shared_ptr<RuntimeErrors>& runtimeErrors);
  Error connectLoop(const common::ContextPtr& mainCtx, const std::shared_ptr<BaseAgent>& agent,
                    const std::shared_ptr<RuntimeErrors>& runtimeErrors,
                    const std::shared_ptr<gatewayService>& service);

  const common::Config agentConfig_;
  const RunnerOptions options_;
};

void LogRuntimeError(const Error& err) {
  log::Error("Runtime error", {log::Err(err)});
}

bool Refused(const Error& err) {
  const std::optional<grpc::StatusCode> code = StatusCodeOf(err);
  return code == grpc::StatusCode::FAILED_PRECONDITION || code == grpc::StatusCode::NOT_FOUND;
}

void CloseAgent(BaseAgent& agent) {
  if (const Error err = agent.Close()) {
    log::Error("Error closing the agent", {log::Err(err)});
  }
}

void client::Run(std::shared_ptr<BaseAgent> agent, common::ContextPtr context) {
  const auto runtimeErrors = std::make_shared<RuntimeErrors>(1);
  const auto [mainCtx, cancel] = common::WithCancel(context);
  {
    // A stop signal cancels the main context, which ends everything that derives from it.
    std::optional<StopSignals> terminate;
    if (options_.catchSignals) terminate.emplace([cancel = cancel] { cancel(); });

    if (options_.logSink) {
      common::CreateLogger(agentConfig_, options_.logSink);
    } else {
      common::CreateLogger(agentConfig_);
    }

    if (options_.started) options_.started();

    std::jthread watcher([&mainCtx = mainCtx, runtimeErrors] {
      while (const std::optional<Error> err = runtimeErrors->Receive(mainCtx)) {
        LogRuntimeError(*err);
      }
    });

    if (const Error err = connect(mainCtx, agent, runtimeErrors)) {
      log::Error("Agent error", {log::Err(err)});
    }
    cancel();
  }
  // Errors the watcher had no time for are still worth a line.
  while (const std::optional<Error> err = runtimeErrors->TryReceive())
    LogRuntimeError(*err);

  log::Info("Exiting");
  log::Flush();
}

Error client::connect(const common::ContextPtr& mainCtx, const std::shared_ptr<BaseAgent>& agent,
                      const std::shared_ptr<RuntimeErrors>& runtimeErrors) {
  const auto service = std::make_shared<gatewayService>();
  Error result;
  try {
    result = connectLoop(mainCtx, agent, runtimeErrors, service);
  } catch (const std::exception& failure) {
    log::Error(fmt::format("Critical error: {}", failure.what()));
  } catch (...) {
    log::Error("Critical error: unknown failure");
  }
  // No outbound call may outlive the runner: the last connection is ended here at the latest.
  if (const std::shared_ptr<grpcClient> last = service->Client()) last->Close();
  service->SetClient(nullptr);
  return result;
}

Error client::connectLoop(const common::ContextPtr& mainCtx,
                          const std::shared_ptr<BaseAgent>& agent,
                          const std::shared_ptr<RuntimeErrors>& runtimeErrors,
                          const std::shared_ptr<gatewayService>& service) {
  common::RetryHandler restart =
      common::NewRetryHandler(options_.maxRetries, options_.maxInterval, options_.initialInterval);
  const Metadata agentMD = AgentMetadata(agentConfig_);
  if (const Error err = CheckMetadata(agentMD)) return err;

  while (!mainCtx->Done()) {
    log::Info("Connecting to the gateway", {log::String("address", agentConfig_.Gateway)});
    common::Result<std::shared_ptr<grpc::Channel>> connection =
        Dial(mainCtx, agentConfig_.Gateway, options_.dialTimeout);
    if (!connection.ok()) {
      log::Warn("Gateway connection failed", {log::Err(connection.error())});
      std::this_thread::sleep_for(options_.dialPause);
      continue;
    }
    log::Info("Connected to the gateway", {log::String("address", agentConfig_.Gateway)});
    metrics::Agent().gatewayConnections.Add();

    const auto [runCtx, cancelRun] = common::WithCancel(mainCtx);
    if (const Error initErr = agent->Initialize(runCtx, service)) {
      CloseAgent(*agent);
      cancelRun();
      return Error::Wrap("agent initialization failed, canceling", initErr);
    }

    log::Debug("Establishing communication");
    auto stream = std::make_shared<grpcClient>(agentMD, agent, std::move(connection).value());
    service->SetClient(stream);
    restart.Update();

    const Error err = stream->initialize(runCtx, mainCtx, runtimeErrors);
    if (err) log::Error("Gateway communication error", {log::Err(err)});

    // The run context's end cancels every call in flight; the agent closes its devices (their
    // last reports fail at once); then the connection is released once every call has ended.
    cancelRun();
    CloseAgent(*agent);
    stream->Close();

    if (err && Refused(err)) return err;
    if (mainCtx->Done()) continue;
    if (const Error retryErr = restart.Retry()) return retryErr;
    metrics::Agent().gatewayRestarts.Add();
    log::Warn("Restart", {log::Duration("backoff", restart.WaitTime()),
                          log::Uint("retry", restart.Retries())});
    mainCtx->WaitFor(restart.WaitTime());
  }
  return {};
}

}  // namespace

std::unique_ptr<Runnable> NewClient(const common::Config& config, RunnerOptions options) {
  return std::make_unique<client>(config, std::move(options));
}

}  // namespace rfid_agent::rpc
