/*
 * Makes blocking calls one after another over one channel until the duration is up, counting
 * successes and failures and taking wall and CPU time around the loop alone.
 */
#include "e2e/bare_rate.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "e2e/clock.h"
#include "e2e/process_probe.h"
#include "gateway/gateway.grpc.pb.h"

namespace rfid_agent::bench {

BareRate MeasureBareRate(int port, std::chrono::milliseconds duration,
                         const gateway::Update& request) {
  const auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  const auto stub = gateway::Gateway::NewStub(channel);
  BareRate rate;

  // One warm-up call opens the connection outside the timed part.
  const auto call = [&] {
    grpc::ClientContext context;
    api::Ack reply;
    std::mutex mutex;
    std::condition_variable done_signal;
    bool done = false;
    grpc::Status status;
    // The callback runs on a gRPC thread and writes to this frame's locals, so the wait below must
    // not return before it has run. Notifying under the mutex keeps done_signal alive until
    // notify_one is through.
    stub->async()->SendValueUpdate(&context, &request, &reply, [&](grpc::Status s) {
      const std::lock_guard lock(mutex);
      status = std::move(s);
      done = true;
      done_signal.notify_one();
    });
    std::unique_lock lock(mutex);
    done_signal.wait(lock, [&] { return done; });
    return status.ok();
  };
  if (!call()) {
    rate.failed = 1;
    return rate;
  }
  const double cpu_start = SelfCpuSeconds();
  const TimePoint start = Clock::now();
  const TimePoint end = start + duration;
  while (Clock::now() < end) {
    if (call()) {
      ++rate.calls;
    } else {
      ++rate.failed;
    }
  }
  // The deadline is checked only between calls, so the time is measured: a last call ending 3 ms
  // past a 1000 ms duration gives 1.003.
  rate.seconds = ToSeconds(Clock::now() - start);
  rate.cpu_seconds = SelfCpuSeconds() - cpu_start;
  return rate;
}

}  // namespace rfid_agent::bench
