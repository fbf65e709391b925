#include "gateway_sim/gateway_sim.h"

#include <google/protobuf/util/json_util.h>
#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <array>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "gateway/gateway.grpc.pb.h"

namespace rfid_agent::gateway_sim {

namespace {

// Lines keep their keys in the order written: "event" first.
using Json = nlohmann::ordered_json;

constexpr std::array<std::pair<EventKind, std::string_view>, 11> kEventNames = {{
    {EventKind::Listening, "listening"},
    {EventKind::Stream, "stream"},
    {EventKind::StreamEnd, "stream_end"},
    {EventKind::Refused, "refused"},
    {EventKind::Sent, "sent"},
    {EventKind::Ack, "ack"},
    {EventKind::Update, "update"},
    {EventKind::ActionResponse, "action_response"},
    {EventKind::Trigger, "trigger"},
    {EventKind::SyncRequest, "sync_request"},
    {EventKind::AsyncRequest, "async_request"},
}};

// Keys of the agent's metadata that may be printed; the token and the controller secret never.
constexpr std::array<std::string_view, 4> kPrintableKeys = {"protocol_version", "type", "id",
                                                            "controller-id"};
constexpr std::array<std::string_view, 6> kAgentKeys = {
    "protocol_version", "type", "id", "token", "controller-id", "controller-secret"};

template <class Context>
std::map<std::string, std::string> ReadMetadata(const Context& context) {
  std::map<std::string, std::string> metadata;
  for (const auto& [key, value] : context.client_metadata()) {
    metadata.emplace(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
  }
  return metadata;
}

Json Parse(const google::protobuf::Message& message) {
  std::string text;
  if (!google::protobuf::util::MessageToJsonString(message, &text).ok()) return nullptr;
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// The JSON of the message encoded in bytes, or a note that it could not be decoded.
template <class Inner>
Json Decoded(const std::string& bytes) {
  Inner inner;
  if (!inner.ParseFromString(bytes)) return {{"undecodable", true}, {"size", bytes.size()}};
  return Parse(inner);
}

Json AgentFields(const std::map<std::string, std::string>& metadata) {
  Json agent = Json::object();
  for (const std::string_view key : kPrintableKeys) {
    if (const auto it = metadata.find(std::string(key)); it != metadata.end()) {
      agent[std::string(key)] = it->second;
    }
  }
  return agent;
}

bool MetadataComplete(const std::map<std::string, std::string>& metadata) {
  for (const std::string_view key : kAgentKeys) {
    if (!metadata.contains(std::string(key))) return false;
  }
  return true;
}

}  // namespace

std::string_view EventName(EventKind kind) {
  for (const auto& [k, name] : kEventNames) {
    if (k == kind) return name;
  }
  return "unknown";
}

bool ParseEventKind(std::string_view name, EventKind& kind) {
  for (const auto& [k, n] : kEventNames) {
    if (n == name) {
      kind = k;
      return true;
    }
  }
  return false;
}

std::string MessageJson(const google::protobuf::Message& message) {
  Json json = Parse(message);
  if (json.is_discarded() || json.is_null()) return "null";
  if (const auto* update = dynamic_cast<const gateway::Update*>(&message)) {
    for (int i = 0; i < update->deltas_size(); ++i) {
      json["deltas"][static_cast<std::size_t>(i)]["value"] =
          Decoded<api::ValueUpdated>(update->deltas(i).value());
    }
  } else if (const auto* trigger = dynamic_cast<const gateway::Trigger*>(&message)) {
    json["value"] = Decoded<api::ValueUpdated>(trigger->value());
  } else if (const auto* response = dynamic_cast<const gateway::ActionResponse*>(&message)) {
    json["actionExecuted"] = Decoded<api::ActionExecuted>(response->actionexecuted());
  }
  return json.dump();
}

// One command stream: the queue of commands to write and the state of its reactor.
class GatewaySim::Session {
 public:
  using Reactor = grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>;

  explicit Session(Reactor* reactor) : reactor_(reactor) {}

  // Guarded by the simulator's mutex.
  int number = 0;
  std::size_t sent = 0;
  std::vector<api::Ack> acks;

  bool Send(const gateway::AgentCommand& command) {
    const std::lock_guard lock(mutex_);
    if (finished_ || reactor_ == nullptr) return false;
    outgoing_.push_back(command);
    if (!writing_) writeNext();
    return true;
  }

  void Finish(const grpc::Status& status) {
    const std::lock_guard lock(mutex_);
    if (finished_ || reactor_ == nullptr) return;
    finished_ = true;
    if (writing_) {
      pendingFinish_ = status;  // after the write in flight
    } else {
      reactor_->Finish(status);
    }
  }

  void WriteDone(bool ok) {
    const std::lock_guard lock(mutex_);
    writing_ = false;
    if (!outgoing_.empty()) outgoing_.pop_front();
    if (!ok) {
      outgoing_.clear();
      if (pendingFinish_) {
        reactor_->Finish(*pendingFinish_);
        pendingFinish_.reset();
      } else if (!finished_) {
        finished_ = true;
        reactor_->Finish(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"));
      }
      return;
    }
    if (pendingFinish_) {
      reactor_->Finish(*pendingFinish_);
      pendingFinish_.reset();
      return;
    }
    if (!finished_ && !outgoing_.empty()) writeNext();
  }

  void Done() {
    const std::lock_guard lock(mutex_);
    reactor_ = nullptr;
  }

 private:
  void writeNext() {
    writing_ = true;
    reactor_->StartWrite(&outgoing_.front());
  }

  // Recursive: a reactor may run a reaction on the thread that started the operation.
  std::recursive_mutex mutex_;
  Reactor* reactor_;
  std::deque<gateway::AgentCommand> outgoing_;  // front: the write in flight
  bool writing_ = false;
  bool finished_ = false;
  std::optional<grpc::Status> pendingFinish_;
};

namespace {

class CommandStream final : public grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand> {
 public:
  CommandStream() = default;

  std::function<void(const api::Ack&)> onAck;
  std::function<void(bool)> onWriteDone;
  std::function<void()> onDone;

  void Begin() { StartRead(&ack_); }

  void OnReadDone(bool ok) override {
    if (!ok) {
      // The agent half-closed or the call ended: nothing more will arrive.
      if (onReadEnd) onReadEnd();
      return;
    }
    if (onAck) onAck(ack_);
    StartRead(&ack_);
  }
  void OnWriteDone(bool ok) override {
    if (onWriteDone) onWriteDone(ok);
  }
  void OnDone() override {
    if (onDone) onDone();
    delete this;
  }

  std::function<void()> onReadEnd;

 private:
  api::Ack ack_;
};

}  // namespace

class Server final
    : public gateway::Gateway::WithCallbackMethod_ReceiveCommand<gateway::Gateway::Service> {
  using Base = gateway::Gateway::WithCallbackMethod_ReceiveCommand<gateway::Gateway::Service>;

 public:
  explicit Server(GatewaySim& sim) : sim_(sim) {}

  using Base::ReceiveCommand;
  grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* ReceiveCommand(
      grpc::CallbackServerContext* context) override {
    const auto metadata = ReadMetadata(*context);
    auto* reactor = new CommandStream();  // deletes itself when done
    if (const common::Error refused = sim_.checkMetadata(metadata)) {
      refuse("/gateway.Gateway/ReceiveCommand", metadata, refused);
      reactor->Finish(grpc::Status(sim_.options_.refusal, refused.Message()));
      return reactor;
    }
    auto session = std::make_shared<GatewaySim::Session>(reactor);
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
  void refuse(const std::string& method, const std::map<std::string, std::string>& metadata,
              const common::Error& reason) {
    Event event{EventKind::Refused, 0, method, metadata, nullptr, {}};
    event.json = Json{{"event", "refused"},
                      {"method", method},
                      {"agent", AgentFields(metadata)},
                      {"reason", reason.Message()}}
                     .dump();
    sim_.record(std::move(event));
  }

  // Waits up to delay, less when the server stops or the caller gives up.
  void pause(const grpc::ServerContext& context, std::chrono::milliseconds delay) {
    const auto until = std::chrono::steady_clock::now() + delay;
    std::unique_lock lock(sim_.mutex_);
    while (!sim_.stopping_ && !context.IsCancelled() && std::chrono::steady_clock::now() < until) {
      sim_.changed_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  template <class Request>
  grpc::Status unary(EventKind kind, const std::string& method, grpc::ServerContext& context,
                     const Request& request, api::Ack& reply) {
    const auto metadata = ReadMetadata(context);
    if (const common::Error refused = sim_.checkMetadata(metadata)) {
      refuse(method, metadata, refused);
      return {sim_.options_.refusal, refused.Message()};
    }
    sim_.recordMessage(kind, method, metadata, std::make_shared<const Request>(request));
    UnaryReply answer;
    {
      const std::lock_guard lock(sim_.mutex_);
      answer = sim_.unaryReply_;
    }
    if (answer.delay.count() > 0) pause(context, answer.delay);
    if (!answer.status.ok()) return answer.status;
    reply = answer.ack;
    return grpc::Status::OK;
  }

  GatewaySim& sim_;
};

grpc::Status Server::SendSyncCommandRequest(grpc::ServerContext* context,
                                            const gateway::CommandRequest* request,
                                            grpc::ServerWriter<gateway::AgentCommand>* writer) {
  const std::string method = "/gateway.Gateway/SendSyncCommandRequest";
  const auto metadata = ReadMetadata(*context);
  if (const common::Error refused = sim_.checkMetadata(metadata)) {
    refuse(method, metadata, refused);
    return {sim_.options_.refusal, refused.Message()};
  }
  sim_.recordMessage(EventKind::SyncRequest, method, metadata,
                     std::make_shared<const gateway::CommandRequest>(*request));
  SyncReply answer;
  {
    const std::lock_guard lock(sim_.mutex_);
    answer = sim_.syncReply_;
  }
  for (const gateway::AgentCommand& command : answer.commands) {
    if (!writer->Write(command)) return {grpc::StatusCode::CANCELLED, "write failed"};
  }
  if (answer.holdOpen) pause(*context, std::chrono::hours(24));
  return answer.end;
}

GatewaySim::GatewaySim(Options options) : options_(std::move(options)) {}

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
  Event event{EventKind::Listening, 0, {}, {}, nullptr, {}};
  event.json = Json{{"event", "listening"}, {"address", host}, {"port", port}}.dump();
  record(std::move(event));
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
  changed_.notify_all();
  for (const auto& session : live) {
    session->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway shutting down"));
  }
  server->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->server->Wait();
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
  {
    const std::lock_guard lock(mutex_);
    session = current_;
    if (!session) return false;
    ++session->sent;
  }
  if (!session->Send(command)) {
    const std::lock_guard lock(mutex_);
    --session->sent;
    return false;
  }
  recordMessage(EventKind::Sent, {}, {}, std::make_shared<const gateway::AgentCommand>(command),
                session->number);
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
  const std::lock_guard lock(mutex_);
  unaryReply_ = std::move(reply);
}

void GatewaySim::SetSyncReply(SyncReply reply) {
  const std::lock_guard lock(mutex_);
  syncReply_ = std::move(reply);
}

std::vector<Event> GatewaySim::Events() const {
  const std::lock_guard lock(mutex_);
  return events_;
}

std::vector<Event> GatewaySim::Events(EventKind kind) const {
  const std::lock_guard lock(mutex_);
  std::vector<Event> out;
  for (const Event& event : events_) {
    if (event.kind == kind) out.push_back(event);
  }
  return out;
}

std::size_t GatewaySim::Count(EventKind kind) const {
  const std::lock_guard lock(mutex_);
  return countLocked(kind);
}

std::size_t GatewaySim::countLocked(EventKind kind) const {
  std::size_t count = 0;
  for (const Event& event : events_)
    count += event.kind == kind ? 1 : 0;
  return count;
}

bool GatewaySim::WaitForEvents(EventKind kind, std::size_t count,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return countLocked(kind) >= count; });
}

bool GatewaySim::WaitForEvents(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

common::Error GatewaySim::checkMetadata(const std::map<std::string, std::string>& metadata) const {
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

void GatewaySim::record(Event event) {
  const std::lock_guard lock(mutex_);
  if (options_.output) options_.output(event.json);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

void GatewaySim::recordMessage(EventKind kind, const std::string& method,
                               const std::map<std::string, std::string>& metadata,
                               std::shared_ptr<const google::protobuf::Message> message,
                               int stream) {
  Json line = {{"event", EventName(kind)}};
  if (stream != 0) line["stream"] = stream;
  const std::string key = kind == EventKind::Sent ? "command" : std::string(EventName(kind));
  line[key] = Json::parse(MessageJson(*message), nullptr, false);
  Event event{kind, stream, method, metadata, std::move(message), line.dump()};
  record(std::move(event));
}

void GatewaySim::openSession(const std::shared_ptr<Session>& session,
                             const std::map<std::string, std::string>& metadata) {
  Json line;
  {
    const std::lock_guard lock(mutex_);
    session->number = ++streams_;
    current_ = session;
    sessions_.push_back(session);
    line = {{"event", "stream"},
            {"stream", session->number},
            {"agent", AgentFields(metadata)},
            {"metadata_complete", MetadataComplete(metadata)}};
  }
  Event event{EventKind::Stream, session->number, "/gateway.Gateway/ReceiveCommand",
              metadata,          nullptr,         line.dump()};
  record(std::move(event));
}

void GatewaySim::recordAck(const std::shared_ptr<Session>& session, const api::Ack& ack) {
  Json line;
  int number = 0;
  {
    const std::lock_guard lock(mutex_);
    number = session->number;
    line = {{"event", "ack"}, {"stream", number}};
    if (session->acks.empty()) {
      line["greeting"] = true;
    } else {
      line["command"] = session->acks.size();
    }
    session->acks.push_back(ack);
  }
  line["ack"] = Json::parse(MessageJson(ack), nullptr, false);
  Event event{EventKind::Ack, number, {}, {}, std::make_shared<const api::Ack>(ack), line.dump()};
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
  Event event{EventKind::StreamEnd, number, {}, {}, nullptr, {}};
  event.json = Json{{"event", "stream_end"}, {"stream", number}}.dump();
  record(std::move(event));
}

}  // namespace rfid_agent::gateway_sim
