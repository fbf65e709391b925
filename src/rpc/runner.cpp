#include "rpc/runner.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "common/catalogue.h"
#include "common/duration_text.h"
#include "common/internal_failure.h"
#include "common/library_log.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/retry.h"
#include "metrics/metrics.h"
#include "rpc/dial.h"
#include "rpc/dial_failure_log.h"
#include "rpc/gateway_service.h"
#include "rpc/grpc_client.h"
#include "rpc/library_logs.h"
#include "rpc/metadata.h"
#include "rpc/service_notifier.h"
#include "rpc/status_error.h"
#include "rpc/stop_signals.h"

namespace rfid_agent::rpc {

namespace {

namespace log = common::log;
using common::Error;

// The connection runner (not the reader's rfid::client).
class client final : public Runnable {
 public:
  client(common::Config config, RunnerOptions options)
      : agentConfig_(std::move(config)), options_(std::move(options)) {}

  Error Run(std::shared_ptr<BaseAgent> agent, common::ContextPtr context) override;

 private:
  Error connect(const common::ContextPtr& mainCtx, const std::shared_ptr<BaseAgent>& agent,
                const std::shared_ptr<RuntimeErrors>& runtimeErrors, ServiceNotifier& notifier);
  Error connectLoop(const common::ContextPtr& mainCtx, const std::shared_ptr<BaseAgent>& agent,
                    const std::shared_ptr<RuntimeErrors>& runtimeErrors,
                    const std::shared_ptr<gatewayService>& service, ServiceNotifier& notifier);

  const common::Config agentConfig_;
  const RunnerOptions options_;
};

// What the service manager shows of the gateway link.
constexpr std::string_view kStatusConnecting = "connecting to gateway";
constexpr std::string_view kStatusConnected = "gateway connected";

// An exception caught on the reconnect task. It is logged as "Critical error" where it is
// caught, not again as "Agent error".
class CriticalFailure final : public common::ErrorObject {
 public:
  explicit CriticalFailure(std::string description) : description_(std::move(description)) {}
  std::string Message() const override { return fmt::format("Critical error: {}", description_); }

 private:
  std::string description_;
};

Error Critical(std::string description) {
  Error failure(std::make_shared<const CriticalFailure>(std::move(description)));
  log::Error(failure.Message());
  return failure;
}

// Failed dials in a row that each get their line before they are logged once an interval.
constexpr std::uint64_t kDialFailuresLoggedInARow = 10;

// A failed dial's line: the error, the likely cause when the failure tells one, and past the
// first failures in a row the number of attempts the line stands for.
void LogDialFailure(const Error& err, bool quiet, std::uint64_t attempts) {
  const auto* failure = err.As<DialFailure>();
  const std::string cause = failure != nullptr ? failure->LikelyCause() : std::string();
  const log::Field causeField =
      cause.empty() ? log::Field("cause", log::Field::Kind::Skip, {}) : log::String("cause", cause);
  const log::Field attemptsField =
      quiet ? log::Uint("attempts", attempts) : log::Field("attempts", log::Field::Kind::Skip, {});
  log::Warn("Gateway connection failed", {log::Err(err), causeField, attemptsField});
}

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

Error client::Run(std::shared_ptr<BaseAgent> agent, common::ContextPtr context) {
  const auto runtimeErrors = std::make_shared<RuntimeErrors>(1);
  const auto [mainCtx, cancel] = common::WithCancel(context);
  Error ended;
  {
    // A stop signal cancels the main context, which ends everything that derives from it.
    std::optional<StopSignals> terminate;
    if (options_.catchSignals) terminate.emplace([cancel = cancel] { cancel(); });

    if (options_.logSink) {
      common::CreateLogger(agentConfig_, options_.logSink);
    } else {
      common::CreateLogger(agentConfig_);
    }
    // gRPC and protobuf log in the agent's form too, and never with the agent's secrets.
    RouteLibraryLogs();
    common::log::HideInLibraryLines({agentConfig_.Token, agentConfig_.ControllerSecret});

    if (options_.started) options_.started();

    // A failure of the agent's own machinery ends it as a critical error, not silently.
    common::Mutex failureMutex;
    Error internalFailure;
    const common::InternalFailureHandler failures([&, cancel = cancel](const Error& failure) {
      {
        const common::MutexLock lock(failureMutex);
        if (!internalFailure) internalFailure = failure;
      }
      cancel();
    });

    std::jthread watcher([&mainCtx = mainCtx, runtimeErrors] {
      while (const std::optional<Error> err = runtimeErrors->Receive(mainCtx)) {
        LogRuntimeError(*err);
      }
    });

    // Ready as soon as the runner runs: a gateway that comes up later is the runner's business,
    // not a failed start. Stopping is told as soon as the stop begins, not once it is done.
    ServiceNotifier notifier(options_.stuckAfter);
    notifier.Ready(kStatusConnecting);
    const common::Registration stopping = mainCtx->OnDone([&notifier] { notifier.Stopping(); });

    ended = connect(mainCtx, agent, runtimeErrors, notifier);
    if (!ended) {
      const common::MutexLock lock(failureMutex);
      if (internalFailure) ended = Critical(internalFailure.Message());
    }
    if (ended && ended.As<CriticalFailure>() == nullptr) {
      log::Error("Agent error", {log::Err(ended)});
    }
    cancel();
  }
  // Errors the watcher had no time for are still worth a line.
  while (const std::optional<Error> err = runtimeErrors->TryReceive())
    LogRuntimeError(*err);

  log::Info("Exiting");
  log::Flush();
  return ended;
}

Error client::connect(const common::ContextPtr& mainCtx, const std::shared_ptr<BaseAgent>& agent,
                      const std::shared_ptr<RuntimeErrors>& runtimeErrors,
                      ServiceNotifier& notifier) {
  const auto service = std::make_shared<gatewayService>();
  Error result;
  try {
    result = connectLoop(mainCtx, agent, runtimeErrors, service, notifier);
  } catch (const std::exception& failure) {
    result = Critical(failure.what());
  } catch (...) {
    result = Critical("unknown failure");
  }
  // No outbound call may outlive the runner: the last connection is ended here at the latest.
  if (const std::shared_ptr<grpcClient> last = service->Client()) last->Close();
  service->SetClient(nullptr);
  return result;
}

Error client::connectLoop(const common::ContextPtr& mainCtx,
                          const std::shared_ptr<BaseAgent>& agent,
                          const std::shared_ptr<RuntimeErrors>& runtimeErrors,
                          const std::shared_ptr<gatewayService>& service,
                          ServiceNotifier& notifier) {
  common::RetryHandler restart =
      common::NewRetryHandler(options_.maxRetries, options_.maxInterval, options_.initialInterval);
  const Metadata agentMD = AgentMetadata(agentConfig_);
  if (const Error err = CheckMetadata(agentMD)) return err;
  // Busy from a dial to the stream's start and from the stream's end to the back-off; waiting
  // on the stream and the pauses are idle.
  common::Heartbeat heartbeat("connection runner");
  DialFailureLog dialFailures(kDialFailuresLoggedInARow, options_.dialFailureLogInterval);

  while (!mainCtx->Done()) {
    heartbeat.Busy();
    notifier.Status(kStatusConnecting);
    // Past the first failures in a row, an attempt is only worth a line when it succeeds.
    const bool quiet = !dialFailures.Loud();
    log::Write(
        quiet ? log::Level::Debug : log::Level::Info, "Connecting to the gateway",
        {log::String("address", agentConfig_.Gateway), log::Bool("tls", options_.security.tls)});
    common::Result<std::shared_ptr<grpc::Channel>> connection =
        Dial(mainCtx, agentConfig_.Gateway, options_.dialTimeout, options_.security);
    if (!connection.ok()) {
      if (const std::uint64_t attempts = dialFailures.Failed(DialFailureLog::Clock::now())) {
        LogDialFailure(connection.error(), quiet, attempts);
        if (dialFailures.LastLoudLine()) {
          log::Info("Further failed dials are logged once every " +
                    common::DurationText(options_.dialFailureLogInterval) + " until one succeeds");
        }
      }
      heartbeat.Idle();
      std::this_thread::sleep_for(options_.dialPause);
      continue;
    }
    dialFailures.Succeeded();
    log::Info("Connected to the gateway", {log::String("address", agentConfig_.Gateway)});
    notifier.Status(kStatusConnected);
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

    heartbeat.Idle();
    const Error err = stream->initialize(runCtx, mainCtx, runtimeErrors);
    heartbeat.Busy();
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
    notifier.Status("gateway link lost, reconnecting in " +
                    common::DurationText(restart.WaitTime()));
    heartbeat.Idle();
    mainCtx->WaitFor(restart.WaitTime());
  }
  return {};
}

}  // namespace

std::unique_ptr<Runnable> NewClient(const common::Config& config, RunnerOptions options) {
  return std::make_unique<client>(config, std::move(options));
}

}  // namespace rfid_agent::rpc
