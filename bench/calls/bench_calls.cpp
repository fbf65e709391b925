// bench_calls: what one gateway call costs the calling process at the least, made as the agent
// makes a thing's reports (each waits for the answer to the last) and eight at a time, against a
// gateway double in a process of its own, so that only the caller's CPU is counted. It is the
// floor under every per-report figure of bench_e2e: an event the agent sends can cost no less
// than a bare call.
//
// Usage: bench_calls [calls]  (default 20000)

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "e2e/cpu_split.h"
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

double SelfCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A tag_arrived event as the agent sends it, metadata included.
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
      : stub_(gateway::Gateway::NewStub(
            grpc::CreateChannel(address, grpc::InsecureChannelCredentials()))) {}
  ~Caller() {
    queue_.Shutdown();
    void* tag = nullptr;
    bool ok = false;
    while (queue_.Next(&tag, &ok)) {
    }
  }
  Caller(const Caller&) = delete;
  Caller& operator=(const Caller&) = delete;

  // Makes calls calls, at most inFlight at once; the failed ones.
  int Run(int calls, int inFlight) {
    int started = 0;
    int pending = 0;
    int failed = 0;
    for (int done = 0; done < calls; ++done) {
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
  const std::unique_ptr<gateway::Gateway::Stub> stub_;
  grpc::CompletionQueue queue_;
};

int Main(int argc, char** argv) {
  const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (calls <= 0) {
    std::fprintf(stderr, "usage: bench_calls [calls]\n");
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
    if (caller.Run(kWarmUpCalls, 1) != 0) {
      std::fprintf(stderr, "bench_calls: the gateway double did not answer\n");
      status = 1;
    }
    for (const int inFlight : {1, 8}) {
      if (status != 0) break;
      const double cpuStart = SelfCpuSeconds();
      const auto wallStart = std::chrono::steady_clock::now();
      const int failed = caller.Run(calls, inFlight);
      const double wall =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
      const double cpu = SelfCpuSeconds() - cpuStart;
      std::printf(
          "SendEventTrigger, %d in flight: %d calls (%d failed) in %.2f s, caller CPU %.2f s: "
          "%.1f us of CPU per call, %.0f calls/s\n",
          inFlight, calls, failed, wall, cpu, cpu / calls * 1e6, calls / wall);
      if (failed != 0) status = 1;
    }
  }
  ::kill(gateway, SIGKILL);
  ::waitpid(gateway, nullptr, 0);
  return status;
}

}  // namespace
}  // namespace rfid_agent::bench

int main(int argc, char** argv) {
  return rfid_agent::bench::Main(argc, argv);
}
