#include "gateway_sim/gateway_sim.h"

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "gateway/gateway.grpc.pb.h"
#include "gateway_sim/command_stream.h"
#include "gateway_sim/json_lines.h"

namespace rfid_agent::gateway_sim {

namespace {

template <class Context>
Metadata ReadMetadata(const Context& context) {
  Metadata metadata;
  for (const auto& [key, value] : context.client_metadata()) {
    metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return metadata;
}

// The kinds a load test sends by the thousand; summary mode only counts them.
bool Frequent(EventKind kind) {
  return kind == EventKind::Update || kind == EventKind::Trigger ||
         kind == EventKind::ActionResponse;
}

std::shared_ptr<const google::protobuf::Message> Copy(const google::protobuf::Message& message) {
  std::shared_ptr<google::protobuf::Message> copy(message.New());
  copy->CopyFrom(message);
  return copy;
}

}  // namespace

class Server final
    : public gateway::Gateway::WithCallbackMethod_ReceiveCommand<gateway::Gateway::Service> {
  using Base = gateway::Gateway::WithCallbackMethod_ReceiveCommand<gateway::Gateway::Service>;

 public:
  explicit Server(GatewaySim& sim) : sim_(sim) {}

  using Base::ReceiveCommand;
  CommandReactor* ReceiveCommand(grpc::CallbackServerContext* context) override {
    const Metadata metadata = ReadMetadata(*context);
    auto* reactor = new CommandStream();  // deletes itself when done
    if (auto refusal = admit("/gateway.Gateway/ReceiveCommand", metadata)) {
      reactor->Finish(*refusal);
      return reactor;
    }
    auto session = std::make_shared<Session>(reactor);
    reactor->onAck = [this, session](const api::Ack& ack) { sim_.recordAck(session, ack); };
    reactor->onWriteDone = [session](bool ok) { session->WriteDone(ok); };
    reactor->onReadEnd = [session] { session->Finish(grpc::Status::OK); };
    reactor->onDone = [this, session] { sim_.endSession(session); };
    sim_.openSession(session, metadata);
    reactor->Begin();
    return reactor;
  }

  grpc::Status SendValueUpdate(grpc::ServerContext* context, const gateway::Update* request,
                               api::Ack* reply) override {
    return unary(EventKind::Update, "/gateway.Gateway/SendValueUpdate", *context, *request, *reply);
  }
  grpc::Status SendActionResponse(grpc::ServerContext* context,
                                  const gateway::ActionResponse* request,
                                  api::Ack* reply) override {
    return unary(EventKind::ActionResponse, "/gateway.Gateway/SendActionResponse", *context,
                 *request, *reply);
  }
  grpc::Status SendEventTrigger(grpc::ServerContext* context, const gateway::Trigger* request,
                                api::Ack* reply) override {
    return unary(EventKind::Trigger, "/gateway.Gateway/SendEventTrigger", *context, *request,
                 *reply);
  }
  grpc::Status SendAsyncCommandRequest(grpc::ServerContext* context,
                                       const gateway::CommandRequest* request,
                                       api::Ack* reply) override {
    return unary(EventKind::AsyncRequest, "/gateway.Gateway/SendAsyncCommandRequest", *context,
                 *request, *reply);
  }
  grpc::Status SendSyncCommandRequest(grpc::ServerContext* context,
                                      const gateway::CommandRequest* request,
                                      grpc::ServerWriter<gateway::AgentCommand>* writer) override;

  std::unique_ptr<grpc::Server> server;

 private:
  // Nothing when the call's metadata is accepted; else records the refusal and returns it.
  std::optional<grpc::Status> admit(const std::string& method, const Metadata& metadata) {
    const common::Error refused = sim_.checkMetadata(metadata);
    if (!refused) return std::nullopt;
    sim_.record({EventKind::Refused, 0, method, metadata, nullptr,
                 RefusedLine(method, metadata, refused.Message())});
    return grpc::Status(sim_.options_.refusal, refused.Message());
  }

  void record(EventKind kind, std::string method, Metadata metadata,
              const google::protobuf::Message& request) {
    std::string line =
        sim_.options_.summary && Frequent(kind) ? std::string() : MessageLine(kind, 0, request);
    Event event{kind, 0, std::move(method), {}, nullptr, std::move(line)};
    if (sim_.log_.KeepsHistory()) {
      event.metadata = std::move(metadata);
      event.message = Copy(request);
    }
    std::size_t deltas = 0;
    std::size_t bytes = 0;
    if (const auto* update = dynamic_cast<const gateway::Update*>(&request)) {
      deltas = static_cast<std::size_t>(update->deltas_size());
      bytes = update->ByteSizeLong();
    }
    sim_.record(std::move(event), deltas, bytes);
  }

  grpc::Status unary(EventKind kind, const std::string& method, grpc::ServerContext& context,
                     const google::protobuf::Message& request, api::Ack& reply) {
    Metadata metadata = ReadMetadata(context);
    if (auto refusal = admit(method, metadata)) return *refusal;
    // Decided before the call is recorded: a call seen as recorded before a hold is answered.
    const bool held = sim_.unaryHeld();
    record(kind, method, std::move(metadata), request);
    if (held) sim_.waitWhileHeld([&context] { return context.IsCancelled(); });
    const std::shared_ptr<const UnaryReply> answer = sim_.unaryReply();
    if (answer->delay.count() > 0) {
      sim_.pause(answer->delay, [&context] { return context.IsCancelled(); });
    }
    if (!answer->status.ok()) return answer->status;
    reply = answer->ack;
    return grpc::Status::OK;
  }

  GatewaySim& sim_;
};

grpc::Status Server::SendSyncCommandRequest(grpc::ServerContext* context,
                                            const gateway::CommandRequest* request,
                                            grpc::ServerWriter<gateway::AgentCommand>* writer) {
  const std::string method = "/gateway.Gateway/SendSyncCommandRequest";
  Metadata metadata = ReadMetadata(*context);
  if (auto refusal = admit(method, metadata)) return *refusal;
  record(EventKind::SyncRequest, method, std::move(metadata), *request);
  const std::shared_ptr<const SyncReply> answer = sim_.syncReply();
  for (const gateway::AgentCommand& command : answer->commands) {
    if (!writer->Write(command)) return {grpc::StatusCode::CANCELLED, "write failed"};
  }
  if (answer->holdOpen) {
    sim_.pause(std::chrono::hours(24), [context] { return context->IsCancelled(); });
  }
  return answer->end;
}

GatewaySim::GatewaySim(Options options)
    : options_(std::move(options)),
      log_(options_.historyLimit),
      unaryReply_(std::make_shared<const UnaryReply>()),
      syncReply_(std::make_shared<const SyncReply>()) {}

GatewaySim::~GatewaySim() {
  Shutdown();
}

common::Result<int> GatewaySim::Start(const std::string& address) {
  auto server = std::make_unique<Server>(*this);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(server.get());
  // The agent pings every 180 s, also without calls: allow it.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 60'000);
  server->server = builder.BuildAndStart();
  if (!server->server || port == 0) {
    return common::Error::New("gateway-sim: cannot listen on " + address);
  }
  {
    const std::lock_guard lock(mutex_);
    port_ = port;
    server_ = std::move(server);
  }
  const std::string host = address.substr(0, address.rfind(':'));
  record({EventKind::Listening, 0, {}, {}, nullptr, ListeningLine(host, port)});
  return port;
}

void GatewaySim::Shutdown() {
  std::vector<std::shared_ptr<Session>> live;
  std::unique_ptr<Server> server;
  {
    const std::lock_guard lock(mutex_);
    if (!server_) return;
    stopping_ = true;
    for (const auto& weak : sessions_) {
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
    server = std::move(server_);
  }
  stopRequested_.notify_all();
  for (const auto& session : live) {
    session->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway shutting down"));
  }
  server->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->server->Wait();
  if (options_.summary && options_.output) {
    const std::lock_guard lock(outputMutex_);
    options_.output(SummaryLine(log_.Counts()));
  }
}

int GatewaySim::Port() const {
  const std::lock_guard lock(mutex_);
  return port_;
}

int GatewaySim::Streams() const {
  const std::lock_guard lock(mutex_);
  return streams_;
}

bool GatewaySim::StreamOpen() const {
  const std::lock_guard lock(mutex_);
  return current_ != nullptr;
}

bool GatewaySim::WaitForStreams(int count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return streams_ >= count && current_ != nullptr && !current_->acks.empty();
  });
}

bool GatewaySim::Send(const gateway::AgentCommand& command) {
  std::shared_ptr<Session> session;
  int number = 0;
  {
    const std::lock_guard lock(mutex_);
    session = current_;
    if (!session) return false;
    ++session->sent;
    number = session->number;
  }
  if (!session->Send(command)) {
    const std::lock_guard lock(mutex_);
    --session->sent;
    return false;
  }
  recordSent(number, command);
  return true;
}

void GatewaySim::EndStream(const grpc::Status& status) {
  std::shared_ptr<Session> session;
  {
    const std::lock_guard lock(mutex_);
    session = current_;
  }
  if (session) session->Finish(status);
}

bool GatewaySim::WaitForAcks(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    return current_ != nullptr && current_->acks.size() >= current_->sent + 1;
  });
}

std::vector<api::Ack> GatewaySim::Acks() const {
  const std::lock_guard lock(mutex_);
  return current_ ? current_->acks : std::vector<api::Ack>{};
}

void GatewaySim::SetUnaryReply(UnaryReply reply) {
  auto shared = std::make_shared<const UnaryReply>(std::move(reply));
  const std::lock_guard lock(mutex_);
  unaryReply_ = std::move(shared);
}

void GatewaySim::SetSyncReply(SyncReply reply) {
  auto shared = std::make_shared<const SyncReply>(std::move(reply));
  const std::lock_guard lock(mutex_);
  syncReply_ = std::move(shared);
}

std::shared_ptr<const UnaryReply> GatewaySim::unaryReply() const {
  const std::lock_guard lock(mutex_);
  return unaryReply_;
}

std::shared_ptr<const SyncReply> GatewaySim::syncReply() const {
  const std::lock_guard lock(mutex_);
  return syncReply_;
}

std::vector<Event> GatewaySim::Events() const {
  return log_.History();
}

std::vector<Event> GatewaySim::Events(EventKind kind) const {
  return log_.History(kind);
}

std::size_t GatewaySim::Count(EventKind kind) const {
  return log_.Count(kind);
}

Totals GatewaySim::Counts() const {
  return log_.Counts();
}

bool GatewaySim::WaitForEvents(EventKind kind, std::size_t count,
                               std::chrono::milliseconds timeout) {
  return log_.WaitFor(kind, count, timeout);
}

bool GatewaySim::WaitForEvents(std::size_t count, std::chrono::milliseconds timeout) {
  return log_.WaitForAll(count, timeout);
}

common::Error GatewaySim::checkMetadata(const Metadata& metadata) const {
  const auto value = [&](const char* key) -> std::string {
    const auto it = metadata.find(key);
    return it == metadata.end() ? std::string() : it->second;
  };
  if (!options_.expectedId.empty() && value("id") != options_.expectedId) {
    return common::Error::New("unknown agent id");
  }
  if (!options_.expectedToken.empty() && value("token") != options_.expectedToken) {
    return common::Error::New("invalid agent token");
  }
  return {};
}

void GatewaySim::HoldUnaryReplies(bool hold) {
  {
    const std::lock_guard lock(mutex_);
    holdUnary_ = hold;
  }
  stopRequested_.notify_all();
}

bool GatewaySim::unaryHeld() const {
  const std::lock_guard lock(mutex_);
  return holdUnary_;
}

void GatewaySim::waitWhileHeld(const std::function<bool()>& cancelled) {
  // Polled for the caller giving up, as in pause.
  constexpr std::chrono::milliseconds kPoll{20};
  std::unique_lock lock(mutex_);
  while (holdUnary_ && !stopping_ && !cancelled())
    stopRequested_.wait_for(lock, kPoll);
}

void GatewaySim::pause(std::chrono::milliseconds delay, const std::function<bool()>& cancelled) {
  // Polled: a caller giving up does not wake this condition.
  constexpr std::chrono::milliseconds kPoll{20};
  const auto until = std::chrono::steady_clock::now() + delay;
  std::unique_lock lock(mutex_);
  while (!stopping_ && !cancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    stopRequested_.wait_for(lock,
                            std::min<std::chrono::steady_clock::duration>(kPoll, until - now));
  }
}

void GatewaySim::record(Event event, std::size_t updateDeltas, std::size_t updateBytes) {
  if (options_.output && !event.json.empty()) {
    const std::lock_guard lock(outputMutex_);
    options_.output(event.json);
  }
  log_.Add(std::move(event), updateDeltas, updateBytes);
}

void GatewaySim::recordSent(int stream, const gateway::AgentCommand& command) {
  Event event{
      EventKind::Sent, stream, {}, {}, nullptr, MessageLine(EventKind::Sent, stream, command)};
  if (log_.KeepsHistory()) event.message = std::make_shared<const gateway::AgentCommand>(command);
  record(std::move(event));
}

void GatewaySim::openSession(const std::shared_ptr<Session>& session, const Metadata& metadata) {
  int number = 0;
  {
    const std::lock_guard lock(mutex_);
    number = ++streams_;
    session->number = number;
    current_ = session;
    sessions_.push_back(session);
  }
  changed_.notify_all();
  record({EventKind::Stream, number, "/gateway.Gateway/ReceiveCommand", metadata, nullptr,
          StreamLine(number, metadata)});
}

void GatewaySim::recordAck(const std::shared_ptr<Session>& session, const api::Ack& ack) {
  int number = 0;
  std::size_t command = 0;  // 0: the greeting
  {
    const std::lock_guard lock(mutex_);
    number = session->number;
    command = session->acks.size();
    session->acks.push_back(ack);
  }
  changed_.notify_all();
  Event event{EventKind::Ack, number, {}, {}, nullptr, AckLine(number, command, ack)};
  if (log_.KeepsHistory()) event.message = std::make_shared<const api::Ack>(ack);
  record(std::move(event));
}

void GatewaySim::endSession(const std::shared_ptr<Session>& session) {
  session->Done();
  int number = 0;
  {
    const std::lock_guard lock(mutex_);
    number = session->number;
    if (current_ == session) current_.reset();
    std::erase_if(sessions_, [&](const std::weak_ptr<Session>& weak) {
      const auto live = weak.lock();
      return !live || live == session;
    });
  }
  changed_.notify_all();
  record({EventKind::StreamEnd, number, {}, {}, nullptr, StreamEndLine(number)});
}

}  // namespace rfid_agent::gateway_sim
