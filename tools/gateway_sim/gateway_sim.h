#pragma once

#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common.pb.h"
#include "common/context.h"
#include "common/error.h"
#include "common/mutex.h"
#include "common/result.h"
#include "gateway/gateway.pb.h"
#include "gateway_sim/event.h"
#include "gateway_sim/event_log.h"

namespace rfid_agent::gateway_sim {

// The server's side of TLS, all PEM text; no certificate: plaintext.
struct ServerTls {
  std::string certificateChain;
  std::string privateKey;
  // When set, a client must present a certificate that these roots verify.
  std::string clientRoots;
};

struct Options {
  // The agent id and token a caller must present; empty accepts any.
  std::string expectedId;
  std::string expectedToken;
  // The status a caller with the wrong id or token gets.
  grpc::StatusCode refusal = grpc::StatusCode::FAILED_PRECONDITION;
  // Receives every event as one JSON line (without line feed); none when empty. Called for one
  // line at a time.
  std::function<void(const std::string&)> output;
  // How many of the newest events Events() keeps in full; counts are exact regardless.
  std::size_t historyLimit = 10'000;
  // For load tests: updates, triggers and action responses are counted but neither formatted
  // nor printed; Shutdown prints one "summary" line with the counts instead, the triggers'
  // also by event name.
  bool summary = false;
  ServerTls tls;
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
struct Session;

// A gateway of the agent gateway protocol for tests and demos: serves gateway.Gateway on a
// local port, checks the agent's call metadata, sends commands on the current command stream
// and records (and prints as JSON lines) everything the agent sends.
//
// Lines are formatted before any lock is taken. The locks the scenario's waits, Send and the
// acknowledgements use (the state lock here, the event log's count lock) guard O(1) work only;
// printing holds the output lock alone, and the history has a lock of its own.
class GatewaySim {
 public:
  explicit GatewaySim(Options options = {});
  ~GatewaySim();
  GatewaySim(const GatewaySim&) = delete;
  GatewaySim& operator=(const GatewaySim&) = delete;

  // Listens on address ("127.0.0.1:0" picks a free port); returns the bound port.
  common::Result<int> Start(const std::string& address);
  // Ends every stream and call and stops the server; in summary mode, then prints the summary.
  void Shutdown();
  int Port() const;

  // Command streams are numbered from 1 in the order they open. The methods without a stream
  // number (or given kCurrentStream) address the current stream: the one opened last, while it
  // is open.
  static constexpr int kCurrentStream = 0;

  // Number of command streams opened so far, and whether one is open now.
  int Streams() const;
  bool StreamOpen() const;
  bool StreamOpen(int stream) const;
  // Waits until `count` streams have been opened and the last is open and greeted.
  bool WaitForStreams(int count, std::chrono::milliseconds timeout);
  // Waits until the agent has greeted on the stream; false when it ended first or the time ran
  // out.
  bool WaitForGreeting(int stream, std::chrono::milliseconds timeout);
  // Done once the stream has ended; already done for a stream that is not open.
  common::ContextPtr StreamEnded(int stream) const;

  // Sends a command on the stream; false when it is not open.
  bool Send(const gateway::AgentCommand& command);
  bool Send(int stream, const gateway::AgentCommand& command);
  // Ends the stream with the status (FAILED_PRECONDITION, UNAVAILABLE, OK, ...).
  void EndStream(const grpc::Status& status);
  void EndStream(int stream, const grpc::Status& status);
  // Waits until every command sent on the stream has been acknowledged.
  bool WaitForAcks(std::chrono::milliseconds timeout);
  bool WaitForAcks(int stream, std::chrono::milliseconds timeout);
  // The acknowledgements of the current stream, greeting first.
  std::vector<api::Ack> Acks() const;

  void SetUnaryReply(UnaryReply reply);
  void SetSyncReply(SyncReply reply);
  // While held, unary calls are recorded when they arrive but answered only once released (or
  // when the server stops or the caller gives up): a gateway that has stopped answering.
  void HoldUnaryReplies(bool hold);

  // The newest events (at most Options::historyLimit), oldest first.
  std::vector<Event> Events() const;
  std::vector<Event> Events(EventKind kind) const;
  // Exact counts since Start, also of events dropped from the history.
  std::size_t Count(EventKind kind) const;
  Totals Counts() const;
  // Waits until at least `count` events of the kind have been recorded in all.
  bool WaitForEvents(EventKind kind, std::size_t count, std::chrono::milliseconds timeout);
  // Waits until at least `count` events of any kind have been recorded in all.
  bool WaitForEvents(std::size_t count, std::chrono::milliseconds timeout);
  // Waits until at least `count` triggers of the event name ("state", "tag_arrived", ...) have
  // been recorded in all; Counts().Triggers(name) tells how many so far.
  bool WaitForTriggers(std::string_view name, std::size_t count, std::chrono::milliseconds timeout);

 private:
  friend class Server;

  // Prints the event's line (unless empty), then logs it.
  void record(Event event, std::size_t updateDeltas = 0, std::size_t updateBytes = 0)
      ABSL_LOCKS_EXCLUDED(mutex_);
  void recordSent(int stream, const gateway::AgentCommand& command);
  void openSession(const std::shared_ptr<Session>& session,
                   const std::map<std::string, std::string>& metadata);
  void recordAck(const std::shared_ptr<Session>& session, const api::Ack& ack);
  void endSession(const std::shared_ptr<Session>& session);
  // The open session of the stream; null when there is none.
  std::shared_ptr<Session> sessionLocked(int stream) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // An empty error when the call's metadata is accepted.
  common::Error checkMetadata(const std::map<std::string, std::string>& metadata) const;
  std::shared_ptr<const UnaryReply> unaryReply() const;
  std::shared_ptr<const SyncReply> syncReply() const;
  // Waits up to delay, less when the server stops or cancelled() says so.
  void pause(std::chrono::milliseconds delay, const std::function<bool()>& cancelled);
  bool unaryHeld() const;
  // Waits while unary replies are held, less when the server stops or cancelled() says so.
  void waitWhileHeld(const std::function<bool()>& cancelled);

  const Options options_;
  EventLog log_;
  common::Mutex outputMutex_;  // one line at a time through options_.output, taken without mutex_

  mutable common::Mutex mutex_;            // the state lock
  std::condition_variable changed_;        // streams and acknowledgements, with mutex_
  std::condition_variable stopRequested_;  // with mutex_; also told when a hold is released
  bool holdUnary_ ABSL_GUARDED_BY(mutex_) = false;
  // The sessions' numbers and acks are guarded by mutex_ too.
  std::shared_ptr<Session> current_ ABSL_GUARDED_BY(mutex_);
  std::vector<std::weak_ptr<Session>> sessions_ ABSL_GUARDED_BY(mutex_);
  int streams_ ABSL_GUARDED_BY(mutex_) = 0;
  std::shared_ptr<const UnaryReply> unaryReply_ ABSL_GUARDED_BY(mutex_);
  std::shared_ptr<const SyncReply> syncReply_ ABSL_GUARDED_BY(mutex_);
  bool stopping_ ABSL_GUARDED_BY(mutex_) = false;
  int port_ ABSL_GUARDED_BY(mutex_) = 0;
  std::unique_ptr<Server> server_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace rfid_agent::gateway_sim
