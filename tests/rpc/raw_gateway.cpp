/*
 * Runs a gRPC server whose command streams carry raw byte buffers, so that what Send is given
 * reaches the client unparsed. Each call creates a Stream record, kept in State, and a Reactor
 * that drives it through gRPC callbacks. Send and OnWriteDone share the outgoing queue and keep at
 * most one write in flight, while OnReadDone collects Acks. Test threads and callbacks meet under
 * State::mutex, and changed wakes the waiting methods after a new stream, an Ack or an end.
 */
#include "raw_gateway.h"

#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/server_callback.h>

#include <deque>
#include <utility>

namespace rfid_agent::rpc::testing {

namespace {
// Declared early because Stream points to a Reactor, while the body of Reactor needs Stream and
// State complete.
class Reactor;
}  // namespace

// Guarded by the gateway's lock (State::mutex).
struct RawGateway::Stream {
  Reactor* reactor = nullptr;             // null once the stream is done
  // A deque keeps references to its elements valid when others are added at the back, so gRPC can
  // read the front while Send queues more.
  std::deque<grpc::ByteBuffer> outgoing;  // front: the write in flight
  bool writing = false;
  bool ending = false;  // nothing more is written; Finish once the write in flight is done
  // Set by whichever callback takes on calling Finish, which may happen only once per stream.
  bool finished = false;
  bool done = false;
  std::vector<api::Ack> acks;
};

struct RawGateway::State {
  mutable common::Mutex mutex;
  mutable std::condition_variable changed;
  // Entries are never removed, so a stream's number stays valid after it has ended.
  std::vector<std::shared_ptr<Stream>> streams ABSL_GUARDED_BY(mutex);
};

namespace {

// One command stream. Operations on the reactor are started outside the lock: gRPC may run a
// reaction on the thread that starts one. gRPC owns it; it deletes itself when done.
class Reactor final : public grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  Reactor(std::shared_ptr<RawGateway::State> state, std::shared_ptr<RawGateway::Stream> stream)
      : state_(std::move(state)), stream_(std::move(stream)) {}

  void Begin() { StartRead(&incoming_); }

  void OnReadDone(bool ok) override {
    if (ok) {
      api::Ack ack;
      (void)grpc::SerializationTraits<api::Ack>::Deserialize(&incoming_, &ack);
      {
        const common::MutexLock lock(state_->mutex);
        stream_->acks.push_back(ack);
      }
      state_->changed.notify_all();
      // Reads again only after the Ack is decoded, since incoming_ is reused and only one read may
      // be pending at a time.
      StartRead(&incoming_);
      return;
    }
    // The agent half-closed or cancelled: the stream ends after the write in flight.
    bool finish = false;
    {
      const common::MutexLock lock(state_->mutex);
      stream_->ending = true;
      // finished is set here only when no write is in flight; otherwise OnWriteDone sees ending
      // and calls Finish.
      finish = !stream_->writing && !std::exchange(stream_->finished, true);
    }
    if (finish) Finish(grpc::Status::OK);
  }

  void OnWriteDone(bool ok) override {
    grpc::ByteBuffer* next = nullptr;
    bool finish = false;
    {
      const common::MutexLock lock(state_->mutex);
      // gRPC may use the buffer until this callback, so it is removed here and not when the write
      // starts. With A and B queued, the end of A's write drops A and starts B; if ending was set
      // meanwhile, B is never sent.
      stream_->outgoing.pop_front();
      stream_->writing = false;
      if (!ok) {
        stream_->ending = true;
        stream_->outgoing.clear();
      }
      if (stream_->ending) {
        finish = !std::exchange(stream_->finished, true);
      } else if (!stream_->outgoing.empty()) {
        stream_->writing = true;
        next = &stream_->outgoing.front();
      }
    }
    if (next != nullptr) StartWrite(next);
    if (finish) Finish(grpc::Status::OK);
  }

  void OnDone() override {
    {
      const common::MutexLock lock(state_->mutex);
      // Cleared under the lock before the delete, so that Send finds null and not a pointer to a
      // deleted reactor.
      stream_->reactor = nullptr;
      stream_->done = true;
    }
    state_->changed.notify_all();
    delete this;
  }

 private:
  const std::shared_ptr<RawGateway::State> state_;
  const std::shared_ptr<RawGateway::Stream> stream_;
  grpc::ByteBuffer incoming_;
};

}  // namespace

class RawGateway::Service final
    : public gateway::Gateway::WithRawCallbackMethod_ReceiveCommand<gateway::Gateway::Service> {
  using Base = gateway::Gateway::WithRawCallbackMethod_ReceiveCommand<gateway::Gateway::Service>;

 public:
  explicit Service(std::shared_ptr<State> state) : state_(std::move(state)) {}

  using Base::ReceiveCommand;
  grpc::ServerBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>* ReceiveCommand(
      grpc::CallbackServerContext* /*context*/) override {
    auto stream = std::make_shared<Stream>();
    auto* reactor = new Reactor(state_, stream);  // deletes itself when done
    stream->reactor = reactor;
    {
      const common::MutexLock lock(state_->mutex);
      // Listed before the first read starts, so no Ack can arrive on a stream that has no number
      // yet.
      state_->streams.push_back(stream);
    }
    state_->changed.notify_all();
    reactor->Begin();
    return reactor;
  }

 private:
  const std::shared_ptr<State> state_;
};

RawGateway::RawGateway()
    : state_(std::make_shared<State>()), service_(std::make_unique<Service>(state_)) {
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free port, which BuildAndStart stores in port_.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(service_.get());
  server_ = builder.BuildAndStart();
}

RawGateway::~RawGateway() {
  if (server_) {
    // Shutdown without a deadline waits for open calls to end, so this blocks until the client has
    // ended its streams.
    server_->Shutdown();
    server_->Wait();
  }
}

std::string RawGateway::Bytes(const gateway::AgentCommand& command) {
  return command.SerializeAsString();
}

bool RawGateway::Send(std::size_t stream, std::string bytes) {
  grpc::Slice slice(std::move(bytes));
  Reactor* reactor = nullptr;
  grpc::ByteBuffer* first = nullptr;
  {
    const common::MutexLock lock(state_->mutex);
    if (stream >= state_->streams.size()) return false;
    Stream& target = *state_->streams[stream];
    if (target.reactor == nullptr || target.ending) return false;
    target.outgoing.emplace_back(&slice, 1);
    // On an idle stream this call starts the write itself; otherwise OnWriteDone gets to it once
    // the earlier ones are written. Either way, true means queued, not delivered.
    if (!target.writing) {
      // Finish waits for this write, so the reactor outlives it.
      target.writing = true;
      reactor = target.reactor;
      first = &target.outgoing.front();
    }
  }
  if (reactor != nullptr) reactor->StartWrite(first);
  return true;
}

bool RawGateway::WaitForStreams(std::size_t count, std::chrono::milliseconds timeout) const {
  common::MutexLock lock(state_->mutex);
  return lock.WaitFor(state_->changed, timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex) {
    return state_->streams.size() >= count;
  });
}

bool RawGateway::WaitForAcks(std::size_t stream, std::size_t count,
                             std::chrono::milliseconds timeout) const {
  common::MutexLock lock(state_->mutex);
  return lock.WaitFor(state_->changed, timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex) {
    // A stream that has not opened yet counts as not ready, so the wait may begin before the agent
    // connects.
    return stream < state_->streams.size() && state_->streams[stream]->acks.size() >= count;
  });
}

bool RawGateway::WaitForEnd(std::size_t stream, std::chrono::milliseconds timeout) const {
  common::MutexLock lock(state_->mutex);
  return lock.WaitFor(state_->changed, timeout, [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(state_->mutex) {
    return stream < state_->streams.size() && state_->streams[stream]->done;
  });
}

std::vector<api::Ack> RawGateway::Acks(std::size_t stream) const {
  const common::MutexLock lock(state_->mutex);
  if (stream >= state_->streams.size()) return {};
  return state_->streams[stream]->acks;
}

}  // namespace rfid_agent::rpc::testing
