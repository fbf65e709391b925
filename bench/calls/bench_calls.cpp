// bench_calls: what one gateway call costs the calling process at the least, made as the agent
// makes a thing's reports (each waits for the answer to the last) and eight at a time, against a
// gateway double in a process of its own, so that only the caller's CPU is counted. It is the
// floor under every per-report figure of bench_e2e: an event the agent sends can cost no less
// than a bare call.
//
// RFID_BENCH_CALLS sets the calls per shape (default 20000; the paced shape makes a tenth).

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "e2e/cpu_split.h"
#include "e2e/process_probe.h"
#include "gateway/gateway.grpc.pb.h"

namespace rfid_agent::bench {
namespace {

constexpr int kPort = 9099;
constexpr int kWarmUpCalls = 200;
// The keys the agent sends with every call, with values of a like length.
constexpr std::pair<const char*, const char*> kAgentMetadata[] = {
    {"protocol_version", "v2.0.0"},
    {"type", "rfid"},
    {"id", "bench-agent-0001"},
    {"token", "0123456789abcdef0123456789abcdef"},
    {"controller-id", "bench-controller"},
    {"controller-secret", "0123456789abcdef0123456789abcdef"},
};

class AcceptingGateway final : public gateway::Gateway::Service {
  // Sends no command: holds the stream open until the caller ends it.
  grpc::Status ReceiveCommand(
      grpc::ServerContext* /*context*/,
      grpc::ServerReaderWriter<gateway::AgentCommand, api::Ack>* stream) override {
    api::Ack ack;
    while (stream->Read(&ack)) {
    }
    return grpc::Status::OK;
  }
  grpc::Status SendEventTrigger(grpc::ServerContext* /*context*/,
                                const gateway::Trigger* /*trigger*/, api::Ack* ack) override {
    ack->set_status(api::SUCCESS);
    return grpc::Status::OK;
  }
};

[[noreturn]] void ServeUntilKilled(const std::string& address) {
  AcceptingGateway service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  const std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) std::_Exit(1);
  server->Wait();
  std::_Exit(0);
}

// A tag_arrived event of the size the agent sends.
gateway::Trigger ArrivalTrigger() {
  gateway::Trigger trigger;
  trigger.mutable_id()->set_thingid(42);
  trigger.mutable_id()->set_name("tag_arrived");
  trigger.set_value(std::string(110, 'v'));
  return trigger;
}

struct Call {
  grpc::ClientContext context;
  api::Ack ack;
  grpc::Status status;
  std::unique_ptr<grpc::ClientAsyncResponseReader<api::Ack>> reader;
};

class Caller {
 public:
  explicit Caller(const std::string& address)
      : channel_(grpc::CreateChannel(address, grpc::InsecureChannelCredentials())),
        stub_(gateway::Gateway::NewStub(channel_)) {}
  ~Caller() {
    EndCommandStream();
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Whether the gateway double listens within a few seconds: it starts beside this process.
  bool Connect() {
    return channel_->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  // Opens the command stream as the agent holds it: a thread of its own blocked reading it, which
  // gRPC then also lets poll the connection.
  void OpenCommandStream() {
    if (stream_) return;
    stream_ = stub_->ReceiveCommand(&streamContext_);
    streamReader_ = std::jthread([this] {
      gateway::AgentCommand command;
      while (stream_->Read(&command)) {
      }
    });
  }
  void EndCommandStream() {
    if (!stream_) return;
    streamContext_.TryCancel();
    streamReader_ = std::jthread();
    (void)stream_->Finish();
    stream_.reset();
  }

  // Makes calls calls, at most inFlight at once, each batch gap after the last one ended; the
  // failed ones.
  int Run(int calls, int inFlight, std::chrono::microseconds gap = {}) {
    int started = 0;
    int pending = 0;
    int failed = 0;
    for (int done = 0; done < calls; ++done) {
      if (pending == 0 && gap.count() > 0) std::this_thread::sleep_for(gap);
      for (; pending < inFlight && started < calls; ++pending, ++started)
        start();
      void* tag = nullptr;
      bool ok = false;
      if (!queue_.Next(&tag, &ok)) return calls - done + failed;
      const std::unique_ptr<Call> call(static_cast<Call*>(tag));
      if (!ok || !call->status.ok()) ++failed;
      --pending;
    }
    return failed;
  }

 private:
  void start() {
    auto call = std::make_unique<Call>();
    for (const auto& [key, value] : kAgentMetadata)
      call->context.AddMetadata(key, value);
    call->reader = stub_->PrepareAsyncSendEventTrigger(&call->context, trigger_, &queue_);
    call->reader->StartCall();
    Call* const tag = call.release();  // owned by the queue until Next hands it back
    tag->reader->Finish(&tag->ack, &tag->status, tag);
  }

  const gateway::Trigger trigger_ = ArrivalTrigger();
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<gateway::Gateway::Stub> stub_;
  grpc::CompletionQueue queue_;
  grpc::ClientContext streamContext_;
  std::unique_ptr<grpc::ClientReaderWriter<api::Ack, gateway::AgentCommand>> stream_;
  std::jthread streamReader_;
};

struct Shape {
  const char* name;
  int inFlight;
  bool commandStream;
  std::chrono::microseconds gap{};
};

// The CPU of sleeping count times for gap alone, to take out of the paced shape's figure.
double SleepCpuSeconds(int count, std::chrono::microseconds gap) {
  const double start = SelfCpuSeconds();
  for (int i = 0; i < count; ++i)
    std::this_thread::sleep_for(gap);
  return SelfCpuSeconds() - start;
}

int Main(int argc) {
  if (argc > 1) std::printf("bench_calls: arguments ignored; see RFID_BENCH_CALLS\n");
  const char* const setting = std::getenv("RFID_BENCH_CALLS");
  const int calls = setting != nullptr ? std::atoi(setting) : 20000;
  if (calls <= 0) {
    std::fprintf(stderr, "bench_calls: RFID_BENCH_CALLS must be a positive number\n");
    return 2;
  }
  const std::string address = "127.0.0.1:" + std::to_string(kPort);
  const CpuSplit split = SplitCpus(AffinityCpus());
  // Forked before this process touches gRPC: the library does not survive a fork.
  const pid_t gateway = ::fork();
  if (gateway < 0) return 1;
  if (gateway == 0) {
    if (!split.bench.empty()) (void)PinThisThread(split.bench);
    ServeUntilKilled(address);
  }
  if (!split.agent.empty()) (void)PinThisThread(split.agent);
  std::printf("bench_calls: the caller on CPUs %s, the gateway double on %s\n",
              CpuListText(split.agent.empty() ? split.all : split.agent).c_str(),
              CpuListText(split.bench.empty() ? split.all : split.bench).c_str());
  int status = 0;
  {
    Caller caller(address);
    if (!caller.Connect() || caller.Run(kWarmUpCalls, 1) != 0) {
      std::fprintf(stderr, "bench_calls: the gateway double did not answer\n");
      status = 1;
    }
    constexpr Shape kShapes[] = {
        {"one at a time", 1, false},
        {"one at a time beside an open command stream (the agent's case)", 1, true},
        {"8 at once beside an open command stream", 8, true},
        // Events come a few milliseconds apart (presence10k: about 450 a second), so the
        // caller's threads fall asleep between calls; the sleeps' own CPU is taken out.
        {"one every 2 ms beside an open command stream", 1, true, std::chrono::milliseconds(2)},
    };
    for (const Shape& shape : kShapes) {
      if (status != 0) break;
      if (shape.commandStream) caller.OpenCommandStream();
      const double cpuStart = SelfCpuSeconds();
      const auto wallStart = std::chrono::steady_clock::now();
      const int paced = shape.gap.count() > 0 ? std::max(1, calls / 10) : calls;
      const int failed = caller.Run(paced, shape.inFlight, shape.gap);
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
      const double cpu = SelfCpuSeconds() - cpuStart -
                         (shape.gap.count() > 0 ? SleepCpuSeconds(paced, shape.gap) : 0);
      std::printf(
          "SendEventTrigger, %s: %d calls (%d failed) in %.2f s, caller CPU %.2f s: "
          "%.1f us of CPU per call, %.0f calls/s\n",
          shape.name, paced, failed, wall, cpu, cpu / paced * 1e6, paced / wall);
      if (failed != 0) status = 1;
    }
  }
  ::kill(gateway, SIGKILL);
  ::waitpid(gateway, nullptr, 0);
  return status;
}

}  // namespace
}  // namespace rfid_agent::bench

int main(int argc, char** /*argv*/) {
  return rfid_agent::bench::Main(argc);
}
