/*
 * Runs a gRPC gateway double: it starts the server, tracks the command streams agents open, sends
 * commands on them, and records what happens. Session state changes under mutex_ and is announced
 * through changed_, while events go through record to the output and then to the log, which has
 * its own locks and waits. Calls into a session's command queue, the output and the log are made
 * after mutex_ is released, since a gRPC reaction may come back into this object on the same
 * thread. Delayed or held replies wait on stopRequested_, which Shutdown also signals.
 */
#include "gateway_sim/gateway_sim.h"

#include <grpc/grpc.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "gateway/gateway.grpc.pb.h"
#include "gateway_sim/json_lines.h"
#include "gateway_sim/server.h"
#include "gateway_sim/session.h"

namespace rfid_agent::gateway_sim {

namespace {

// An empty certificate chain means plaintext. With a chain but no client roots, clients are not
// asked for a certificate; with roots, they must present one that verifies against them.
std::shared_ptr<grpc::ServerCredentials> ServerCredentials(const ServerTls& tls) {
  if (tls.certificateChain.empty()) return grpc::InsecureServerCredentials();
  grpc::SslServerCredentialsOptions options(
      tls.clientRoots.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                              : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  options.pem_root_certs = tls.clientRoots;
  options.pem_key_cert_pairs.push_back({tls.privateKey, tls.certificateChain});
  return grpc::SslServerCredentials(options);
}

}  // namespace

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
  // BuildAndStart fills in port: the one actually bound, also when the address asks for port 0,
  // and still 0 if binding failed. It is therefore read only after the build.
  builder.AddListeningPort(address, ServerCredentials(options_.tls), &port);
  builder.RegisterService(server.get());
  // The agent pings every 180 s, also without calls: allow it.
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // The gRPC default for this interval is five minutes, so pings every 180 s would count as too
  // frequent and get the connection closed; 60 s leaves room.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 60'000);
  server->server = builder.BuildAndStart();
  if (!server->server || port == 0) {
    return common::Error::New("gateway-sim: cannot listen on " + address);
  }
  {
    const common::MutexLock lock(mutex_);
    port_ = port;
    server_ = std::move(server);
  }
  // Cut at the last colon, so "[::1]:0" gives "[::1]"; the line then carries the bound port
  // instead of the requested one.
  const std::string host = address.substr(0, address.rfind(':'));
  record({EventKind::Listening, 0, {}, {}, nullptr, ListeningLine(host, port)});
  return port;
}

// Taking server_ out under the lock makes a second call, such as the destructor's after an
// explicit one, return at once.
void GatewaySim::Shutdown() {
  std::vector<std::shared_ptr<Session>> live;
  std::unique_ptr<Server> server;
  {
    const common::MutexLock lock(mutex_);
    if (!server_) return;
    stopping_ = true;
    for (const auto& weak : sessions_) {
      // Strong references keep the sessions alive for the Finish calls below, which run without
      // the lock.
      if (auto session = weak.lock()) live.push_back(std::move(session));
    }
    server = std::move(server_);
  }
  // Releases handlers sleeping in pause or waitWhileHeld; otherwise they could hold up the
  // server's shutdown.
  stopRequested_.notify_all();
  for (const auto& session : live) {
    session->commands->Finish(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway shutting down"));
  }
  // Calls still running after one second are cancelled. Wait then returns once the server has
  // finished, so the summary comes after its calls have ended.
  server->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  server->server->Wait();
  if (options_.summary && options_.output) {
    const common::MutexLock lock(outputMutex_);
    options_.output(SummaryLine(log_.Counts()));
  }
}

int GatewaySim::Port() const {
  const common::MutexLock lock(mutex_);
  return port_;
}

int GatewaySim::Streams() const {
  const common::MutexLock lock(mutex_);
  return streams_;
}

bool GatewaySim::StreamOpen() const {
  return StreamOpen(kCurrentStream);
}

bool GatewaySim::StreamOpen(int stream) const {
  const common::MutexLock lock(mutex_);
  return sessionLocked(stream) != nullptr;
}

// Counts streams opened since the start, but also needs the newest one to be open and greeted. For
// count 2, two streams must have opened and the current one must hold its first Ack.
bool GatewaySim::WaitForStreams(int count, std::chrono::milliseconds timeout) {
  common::MutexLock lock(mutex_);
  return lock.WaitFor(changed_, timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    return streams_ >= count && current_ != nullptr && !current_->acks.empty();
  });
}

bool GatewaySim::WaitForGreeting(int stream, std::chrono::milliseconds timeout) {
  common::MutexLock lock(mutex_);
  bool greeted = false;
  lock.WaitFor(changed_, timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    const std::shared_ptr<Session> session = sessionLocked(stream);
    greeted = session != nullptr && !session->acks.empty();
    // A stream that is gone ends the wait too, as its greeting can no longer come; greeted tells
    // the two cases apart.
    return greeted || session == nullptr;
  });
  return greeted;
}

common::ContextPtr GatewaySim::StreamEnded(int stream) const {
  std::shared_ptr<Session> session;
  {
    const common::MutexLock lock(mutex_);
    session = sessionLocked(stream);
  }
  if (session) return session->commands->Ended();
  // An unknown or already ended stream gets a context that is done from the start, so work bound
  // to it stops at once.
  auto [ended, end] = common::WithCancel(common::Context::Background());
  end();
  return ended;
}

bool GatewaySim::Send(const gateway::AgentCommand& command) {
  return Send(kCurrentStream, command);
}

bool GatewaySim::Send(int stream, const gateway::AgentCommand& command) {
  std::shared_ptr<Session> session;
  int number = 0;
  {
    const common::MutexLock lock(mutex_);
    session = sessionLocked(stream);
    if (!session) return false;
    // Counted before the command is queued, so WaitForAcks cannot succeed between the two steps:
    // with 2 commands answered there are 3 Acks, and sent = 3 now asks for 4. A refused command is
    // taken back below.
    ++session->sent;
    number = session->number;
  }
  if (!session->commands->Send(command)) {
    const common::MutexLock lock(mutex_);
    --session->sent;
    return false;
  }
  // A refused command leaves no Sent event. The agent may answer before this runs, so the Ack
  // event can come first in the log.
  recordSent(number, command);
  return true;
}

void GatewaySim::EndStream(const grpc::Status& status) {
  EndStream(kCurrentStream, status);
}

void GatewaySim::EndStream(int stream, const grpc::Status& status) {
  std::shared_ptr<Session> session;
  {
    const common::MutexLock lock(mutex_);
    session = sessionLocked(stream);
  }
  if (session) session->commands->Finish(status);
}

bool GatewaySim::WaitForAcks(std::chrono::milliseconds timeout) {
  return WaitForAcks(kCurrentStream, timeout);
}

bool GatewaySim::WaitForAcks(int stream, std::chrono::milliseconds timeout) {
  common::MutexLock lock(mutex_);
  return lock.WaitFor(changed_, timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_) {
    const std::shared_ptr<Session> session = sessionLocked(stream);
    // The extra one is the greeting, so with nothing sent this waits for the greeting alone. An
    // ended stream does not satisfy it, even if its Acks were complete.
    return session != nullptr && session->acks.size() >= session->sent + 1;
  });
}

std::vector<api::Ack> GatewaySim::Acks() const {
  const common::MutexLock lock(mutex_);
  return current_ ? current_->acks : std::vector<api::Ack>{};
}

// Replaces the whole immutable reply instead of editing it, so a caller still holding the pointer
// from unaryReply() keeps a consistent old one.
void GatewaySim::SetUnaryReply(UnaryReply reply) {
  auto shared = std::make_shared<const UnaryReply>(std::move(reply));
  const common::MutexLock lock(mutex_);
  unaryReply_ = std::move(shared);
}

void GatewaySim::SetSyncReply(SyncReply reply) {
  auto shared = std::make_shared<const SyncReply>(std::move(reply));
  const common::MutexLock lock(mutex_);
  syncReply_ = std::move(shared);
}

std::shared_ptr<const UnaryReply> GatewaySim::unaryReply() const {
  const common::MutexLock lock(mutex_);
  return unaryReply_;
}

std::shared_ptr<const SyncReply> GatewaySim::syncReply() const {
  const common::MutexLock lock(mutex_);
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

bool GatewaySim::WaitForTriggers(std::string_view name, std::size_t count,
                                 std::chrono::milliseconds timeout) {
  return log_.WaitForTriggers(name, count, timeout);
}

// An empty expectation turns its check off. A missing key reads as empty and so fails a check that
// is on; the id is tested before the token.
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
    const common::MutexLock lock(mutex_);
    holdUnary_ = hold;
  }
  // Wakes held replies to see the new value. Sleepers in pause share this condition and simply go
  // back to waiting.
  stopRequested_.notify_all();
}

bool GatewaySim::unaryHeld() const {
  const common::MutexLock lock(mutex_);
  return holdUnary_;
}

// The cancelled callback runs with mutex_ held, here and in pause, so it must be quick and must
// not call methods that take that lock.
void GatewaySim::waitWhileHeld(const std::function<bool()>& cancelled) {
  // Polled for the caller giving up, as in pause.
  constexpr std::chrono::milliseconds kPoll{20};
  common::MutexLock lock(mutex_);
  while (holdUnary_ && !stopping_ && !cancelled())
    lock.WaitFor(stopRequested_, kPoll);
}

void GatewaySim::pause(std::chrono::milliseconds delay, const std::function<bool()>& cancelled) {
  // Polled: a caller giving up does not wake this condition.
  constexpr std::chrono::milliseconds kPoll{20};
  // The deadline is fixed once, so early wake-ups neither shorten nor extend the delay. For 50 ms
  // the waits are about 20, 20 and 10 ms.
  const auto until = std::chrono::steady_clock::now() + delay;
  common::MutexLock lock(mutex_);
  while (!stopping_ && !cancelled()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return;
    lock.WaitFor(stopRequested_, std::min<std::chrono::steady_clock::duration>(kPoll, until - now));
  }
}

// Output comes before the log, so whoever is woken by the count knows the line was already handed
// over. The output callback runs under outputMutex_, which keeps lines from different threads
// apart.
void GatewaySim::record(Event event, std::size_t updateDeltas, std::size_t updateBytes) {
  if (options_.output && !event.json.empty()) {
    const common::MutexLock lock(outputMutex_);
    options_.output(event.json);
  }
  log_.Add(std::move(event), updateDeltas, updateBytes);
}

void GatewaySim::recordSent(int stream, const gateway::AgentCommand& command) {
  Event event{
      EventKind::Sent, stream, {}, {}, nullptr, MessageLine(EventKind::Sent, stream, command)};
  // The message is copied only when a history will keep it.
  if (log_.KeepsHistory()) event.message = std::make_shared<const gateway::AgentCommand>(command);
  record(std::move(event));
}

void GatewaySim::openSession(const std::shared_ptr<Session>& session, const Metadata& metadata) {
  int number = 0;
  {
    const common::MutexLock lock(mutex_);
    number = ++streams_;
    session->number = number;
    // The newest stream becomes the current one, even while older ones are open; those stay
    // reachable by number.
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
    const common::MutexLock lock(mutex_);
    number = session->number;
    // The size before the push is the Ack's number: the first gets 0, the third gets 2 and answers
    // the second command.
    command = session->acks.size();
    session->acks.push_back(ack);
  }
  // Waiters on Acks wake before the event is logged; to read the Ack event itself, wait on the
  // log's counts.
  changed_.notify_all();
  Event event{EventKind::Ack, number, {}, {}, nullptr, AckLine(number, command, ack)};
  if (log_.KeepsHistory()) event.message = std::make_shared<const api::Ack>(ack);
  record(std::move(event));
}

void GatewaySim::endSession(const std::shared_ptr<Session>& session) {
  int number = 0;
  {
    const common::MutexLock lock(mutex_);
    number = session->number;
    // An older stream ending leaves the current one alone. When the current one ends, no older
    // stream takes its place.
    if (current_ == session) current_.reset();
    std::erase_if(sessions_, [&](const std::weak_ptr<Session>& weak) {
      const auto live = weak.lock();
      return !live || live == session;
    });
  }
  changed_.notify_all();
  record({EventKind::StreamEnd, number, {}, {}, nullptr, StreamEndLine(number)});
}

// The caller holds mutex_. The strong pointer returned stays usable after unlocking, though the
// stream may end meanwhile; null means no such open stream.
std::shared_ptr<Session> GatewaySim::sessionLocked(int stream) const {
  if (stream == kCurrentStream) return current_;
  for (const auto& weak : sessions_) {
    auto session = weak.lock();
    if (session && session->number == stream) return session;
  }
  return nullptr;
}

}  // namespace rfid_agent::gateway_sim
