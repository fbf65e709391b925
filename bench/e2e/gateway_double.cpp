/*
 * Runs an in-process gRPC gateway that answers the agent's calls and pushes commands to it. The
 * service stamps each incoming update, response, trigger and acknowledgement with its arrival
 * time, passes it to the listener, then answers through one shared path, either at once or by way
 * of the delay pool. Each command stream that opens becomes the current session, and Send writes
 * to that one. Start must succeed before an agent can connect, and the first acknowledgement on a
 * stream releases WaitForGreeting. The session pointer, stream count and greeting flag share one
 * mutex.
 */
#include "e2e/gateway_double.h"

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include "e2e/delay_pool.h"
#include "gateway/gateway.grpc.pb.h"
#include "gateway_sim/command_stream.h"

namespace rfid_agent::bench {

namespace {

// SendSyncCommandRequest has nothing to offer in the benchmark: an empty answer.
class EmptyCommandList final : public grpc::ServerWriteReactor<gateway::AgentCommand> {
 public:
  // No list entry is written before the status. gRPC holds back a Finish issued here until the
  // reactor is bound to its call.
  EmptyCommandList() { Finish(grpc::Status::OK); }
  // OnDone is the last callback gRPC makes on a reactor, so nothing uses the object afterwards.
  void OnDone() override { delete this; }
};

}  // namespace

class GatewayService final : public gateway::Gateway::CallbackService {
 public:
  GatewayService(GatewayDouble& gateway, GatewayListener& listener, DelayPool* pool)
      : gateway_(gateway), listener_(listener), pool_(pool) {}

  grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* ReceiveCommand(
      grpc::CallbackServerContext* /*context*/) override {
    auto* stream = new gateway_sim::CommandStream();  // deletes itself when done
    // Reads run one at a time, so the count needs no lock.
    stream->onAck = [this, acks = std::uint64_t{0}](const api::Ack& ack) mutable {
      const std::uint64_t number = acks++;
      listener_.OnAck(number, ack, Clock::now());
      // The listener has already been told of acknowledgement 0 here, so a thread woken from
      // WaitForGreeting can look it up.
      if (number == 0) gateway_.greeted();
    };
    // The session is published before Begin starts the stream, so by the time the greeting is
    // reported Send already finds this session.
    gateway_.streamOpened(stream->Commands());
    stream->Begin();
    return stream;
  }

  grpc::ServerUnaryReactor* SendValueUpdate(grpc::CallbackServerContext* context,
                                            const gateway::Update* request,
                                            api::Ack* reply) override {
    // Taken before the size is computed, so that work does not count as arrival time.
    const TimePoint now = Clock::now();
    gateway_.updateSize(request->ByteSizeLong());
    listener_.OnUpdate(*request, now);
    return answer(*context, *reply);
  }
  grpc::ServerUnaryReactor* SendActionResponse(grpc::CallbackServerContext* context,
                                               const gateway::ActionResponse* request,
                                               api::Ack* reply) override {
    listener_.OnActionResponse(*request, Clock::now());
    return answer(*context, *reply);
  }
  grpc::ServerUnaryReactor* SendEventTrigger(grpc::CallbackServerContext* context,
                                             const gateway::Trigger* request,
                                             api::Ack* reply) override {
    listener_.OnTrigger(*request, Clock::now());
    return answer(*context, *reply);
  }
  grpc::ServerUnaryReactor* SendAsyncCommandRequest(grpc::CallbackServerContext* context,
                                                    const gateway::CommandRequest* /*request*/,
                                                    api::Ack* reply) override {
    return answer(*context, *reply);
  }
  grpc::ServerWriteReactor<gateway::AgentCommand>* SendSyncCommandRequest(
      grpc::CallbackServerContext* /*context*/,
      const gateway::CommandRequest* /*request*/) override {
    return new EmptyCommandList();  // deletes itself when done
  }

 private:
  // The reply must be complete before the reactor is handed on: a pool thread may finish the call
  // while this method is still returning.
  grpc::ServerUnaryReactor* answer(grpc::CallbackServerContext& context, api::Ack& reply) {
    reply.set_status(api::SUCCESS);
    grpc::ServerUnaryReactor* reactor = context.DefaultReactor();
    if (pool_ != nullptr) {
      pool_->Submit(reactor);
    } else {
      reactor->Finish(grpc::Status::OK);
    }
    return reactor;
  }

  GatewayDouble& gateway_;
  GatewayListener& listener_;
  DelayPool* const pool_;
};

GatewayDouble::GatewayDouble(GatewayDoubleOptions options, GatewayListener& listener)
    : options_(options), listener_(listener) {}

// A second Shutdown returns at once because the first one reset server_, so an explicit call
// before destruction does no harm.
GatewayDouble::~GatewayDouble() {
  Shutdown();
}

std::optional<int> GatewayDouble::Start() {
  // The pool comes first because the service keeps a raw pointer to it. With a delay of 0 there is
  // no pool, the pointer is null and answer finishes calls itself.
  if (options_.unary_delay.count() > 0) {
    pool_ = std::make_unique<DelayPool>(options_.delay_workers, options_.unary_delay);
  }
  service_ = std::make_unique<GatewayService>(*this, listener_, pool_.get());
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(service_.get());
  // gRPC's default receive limit (4 MiB), as a gateway keeps it: an update the agent lets grow
  // past it is refused here too, and the failed call shows as a second command stream.
  // The agent pings every 180 s, also without calls: allow it.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // 60 s lies below the agent's 180 s ping interval. gRPC's default minimum is five minutes, under
  // which those pings would count as too frequent and the connection would be closed.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 60'000);
  server_ = builder.BuildAndStart();
  // BuildAndStart returns null on failure, and the port stays 0 when the address could not be
  // bound.
  if (!server_ || port == 0) {
    server_.reset();
    return std::nullopt;
  }
  return port;
}

// The order matters: end the long-lived stream, release the held unary calls, then stop the
// server. A stream left open would keep the server waiting up to the deadline.
void GatewayDouble::Shutdown() {
  if (!server_) return;
  std::shared_ptr<gateway_sim::CommandSession> session;
  {
    // The session is copied out so that Finish runs without the mutex, while the shared pointer
    // keeps it alive.
    const common::MutexLock lock(mutex_);
    session = current_;
  }
  if (session) session->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "benchmark over"));
  // Held calls are answered before the server waits for them.
  if (pool_) pool_->Stop();
  // Calls still running after two seconds are cancelled, which bounds the Wait below.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
  server_.reset();
}

// The greeting flag is never cleared, so after the first greeting this succeeds at once, also when
// the agent has reconnected since.
bool GatewayDouble::WaitForGreeting(std::chrono::milliseconds timeout) {
  common::MutexLock lock(mutex_);
  return lock.WaitFor(changed_, timeout,
                      [this]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) { return greeted_; });
}

std::optional<GatewayDouble::Sent> GatewayDouble::Send(const gateway::AgentCommand& command) {
  std::shared_ptr<gateway_sim::CommandSession> session;
  {
    const common::MutexLock lock(mutex_);
    session = current_;
  }
  if (!session) return std::nullopt;
  // Stamped before queueing, so a latency measured from it includes the time spent in the
  // session's Send.
  const TimePoint when = Clock::now();
  const std::optional<std::uint64_t> index = session->Send(command);
  if (!index) return std::nullopt;
  return Sent{*index, when};
}

int GatewayDouble::Streams() const {
  const common::MutexLock lock(mutex_);
  return streams_;
}

// The newest stream replaces the previous one, and later commands go to it.
void GatewayDouble::streamOpened(std::shared_ptr<gateway_sim::CommandSession> session) {
  const common::MutexLock lock(mutex_);
  current_ = std::move(session);
  ++streams_;
}

// The flag changes under the mutex so that a waiter cannot miss it; notifying after the unlock
// lets the woken thread take the mutex straight away.
void GatewayDouble::greeted() {
  {
    const common::MutexLock lock(mutex_);
    greeted_ = true;
  }
  changed_.notify_all();
}

void GatewayDouble::updateSize(std::uint64_t bytes) {
  std::uint64_t seen = max_update_bytes_.load();
  // A failed exchange reloads seen, so the loop ends once another thread has stored a larger size.
  // With bytes 300 and seen 100, a concurrent 500 makes seen 500 and nothing is written.
  while (bytes > seen && !max_update_bytes_.compare_exchange_weak(seen, bytes)) {
  }
}

}  // namespace rfid_agent::bench
