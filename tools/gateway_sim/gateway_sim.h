#pragma once

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common.pb.h"
#include "common/error.h"
#include "common/result.h"
#include "gateway/gateway.pb.h"

namespace rfid_agent::gateway_sim {

struct Options {
  // The agent id and token a caller must present; empty accepts any.
  std::string expectedId;
  std::string expectedToken;
  // The status a caller with the wrong id or token gets.
  grpc::StatusCode refusal = grpc::StatusCode::FAILED_PRECONDITION;
  // Receives every event as one JSON line (without line feed); none when empty.
  std::function<void(const std::string&)> output;
};

enum class EventKind {
  Listening,       // the server is up
  Stream,          // an agent opened the command stream
  StreamEnd,       // a command stream ended
  Refused,         // a call was refused for its metadata
  Sent,            // a command was sent to the agent
  Ack,             // the agent acknowledged (the first Ack of a stream is its greeting)
  Update,          // SendValueUpdate
  ActionResponse,  // SendActionResponse
  Trigger,         // SendEventTrigger
  SyncRequest,     // SendSyncCommandRequest
  AsyncRequest,    // SendAsyncCommandRequest
};

// "ack", "update", "action_response", ...; the names scenarios and JSON lines use.
std::string_view EventName(EventKind kind);
bool ParseEventKind(std::string_view name, EventKind& kind);

// One thing that happened, as recorded and printed.
struct Event {
  EventKind kind;
  int stream = 0;  // the command stream it belongs to (1, 2, ...), 0 for none
  std::string method;
  std::map<std::string, std::string> metadata;  // the call's metadata
  std::shared_ptr<const google::protobuf::Message> message;
  std::string json;  // the printed line

  template <class M>
  const M* As() const {
    return dynamic_cast<const M*>(message.get());
  }
};

// How the unary methods answer.
struct UnaryReply {
  UnaryReply() { ack.set_status(api::SUCCESS); }
  api::Ack ack;
  grpc::Status status = grpc::Status::OK;  // a non-OK status fails the call instead
  std::chrono::milliseconds delay{0};      // waited before answering
};

// How SendSyncCommandRequest answers.
struct SyncReply {
  std::vector<gateway::AgentCommand> commands;
  bool holdOpen = false;  // after the commands, keep the stream open until the caller ends it
  grpc::Status end = grpc::Status::OK;
};

class Server;

// A gateway of the agent gateway protocol for tests and demos: serves gateway.Gateway on a
// local port, checks the agent's call metadata, sends commands on the current command stream
// and records (and prints as JSON lines) everything the agent sends.
class GatewaySim {
 public:
  explicit GatewaySim(Options options = {});
  ~GatewaySim();
  GatewaySim(const GatewaySim&) = delete;
  GatewaySim& operator=(const GatewaySim&) = delete;

  // Listens on address ("127.0.0.1:0" picks a free port); returns the bound port.
  common::Result<int> Start(const std::string& address);
  // Ends every stream and call and stops the server.
  void Shutdown();
  int Port() const;

  // Number of command streams opened so far, and whether one is open now.
  int Streams() const;
  bool StreamOpen() const;
  // Waits until `count` streams have been opened and the last is open and greeted.
  bool WaitForStreams(int count, std::chrono::milliseconds timeout);

  // Sends a command on the current stream; false when none is open.
  bool Send(const gateway::AgentCommand& command);
  // Ends the current stream with the status (FAILED_PRECONDITION, UNAVAILABLE, OK, ...).
  void EndStream(const grpc::Status& status);
  // Waits until every command sent on the current stream has been acknowledged.
  bool WaitForAcks(std::chrono::milliseconds timeout);
  // The acknowledgements of the current stream, greeting first.
  std::vector<api::Ack> Acks() const;

  void SetUnaryReply(UnaryReply reply);
  void SetSyncReply(SyncReply reply);

  std::vector<Event> Events() const;
  std::vector<Event> Events(EventKind kind) const;
  std::size_t Count(EventKind kind) const;
  // Waits until at least `count` events of the kind have been recorded in all.
  bool WaitForEvents(EventKind kind, std::size_t count, std::chrono::milliseconds timeout);
  // Waits until at least `count` events of any kind have been recorded in all.
  bool WaitForEvents(std::size_t count, std::chrono::milliseconds timeout);

 private:
  friend class Server;
  class Session;

  // Records an event and prints its line.
  void record(Event event);
  void recordMessage(EventKind kind, const std::string& method,
                     const std::map<std::string, std::string>& metadata,
                     std::shared_ptr<const google::protobuf::Message> message, int stream = 0);
  void openSession(const std::shared_ptr<Session>& session,
                   const std::map<std::string, std::string>& metadata);
  void recordAck(const std::shared_ptr<Session>& session, const api::Ack& ack);
  void endSession(const std::shared_ptr<Session>& session);
  std::size_t countLocked(EventKind kind) const;
  // An empty error when the call's metadata is accepted.
  common::Error checkMetadata(const std::map<std::string, std::string>& metadata) const;

  const Options options_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::shared_ptr<Session> current_;
  std::vector<std::weak_ptr<Session>> sessions_;
  int streams_ = 0;
  UnaryReply unaryReply_;
  SyncReply syncReply_;
  bool stopping_ = false;
  int port_ = 0;

  std::unique_ptr<Server> server_;
};

// The protobuf JSON form of a message, with the encoded messages inside `bytes` fields
// (Delta.value, Trigger.value, ActionResponse.actionExecuted) decoded into objects.
std::string MessageJson(const google::protobuf::Message& message);

}  // namespace rfid_agent::gateway_sim
